/*
 * Builds JSON text by appending to one string. Keys and values both go through beforeValue, which
 * works out commas and line breaks from a stack holding one count per open container; a key sets a
 * flag so that its value follows directly. An unsupported number is remembered while writing
 * continues, and Finish then returns that error in place of the text. Each End call needs its
 * matching Begin, because closing pops the stack without a check.
 */
#include <charconv>
#include <cmath>

#include "base/json.h"
#include "base/utf8.h"

namespace tolvanic::base {

void AppendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else {
            out += static_cast<char>(c);  // DEL stays raw
          }
      }
      ++i;
      continue;
    }
    auto [rune, width] = DecodeRune(text.substr(i));
    if (rune == kInvalidRune) {
      out += "\\ufffd";  // one replacement per invalid byte
    } else if (rune == 0x2028 || rune == 0x2029) {
      // JavaScript before ES2019 took these two as line ends inside string literals, so they are
      // escaped although JSON allows them raw.
      out += rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(text.substr(i, width));
    }
    i += width;
  }
  out += '"';
}

bool AppendJsonNumber(std::string& out, double value) {
  if (!std::isfinite(value)) return false;
  char buf[64];
  double abs = std::fabs(value);
  // Zero is excluded because it lies below 1e-6 and would come out as 0e+00. 1e20 is still written
  // with all its digits, 1e21 as 1e+21. These bounds also keep the fixed form well within the
  // buffer.
  bool exponent = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, value,
                           exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  if (exponent) {
    // Write e-07 as e-7, as readers of the wire format expect.
    size_t n = text.size();
    // to_chars gives at least two exponent digits. For 1e-07 the last two are cut and the 7 put
    // back; 1e-10 has no leading zero and stays. Positive exponents start at 21, so they need no
    // such step.
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      out.append(text.substr(0, n - 2));
      out += text[n - 1];
      return true;
    }
  }
  out.append(text);
  return true;
}

void JsonWriter::newline() {
  out_ += '\n';
  out_.append(counts_.size() * static_cast<size_t>(indent_), ' ');
}

void JsonWriter::beforeValue() {
  // The key already counted this member and placed its comma, so its value must do neither.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!counts_.empty()) {
    if (counts_.back()++ > 0) out_ += ',';
    if (indent_ > 0) newline();
  }
}

void JsonWriter::open(char bracket) {
  beforeValue();
  out_ += bracket;
  counts_.push_back(0);
}

void JsonWriter::close(char bracket) {
  // Popped before the line break, so the bracket lines up with the container's own first line. An
  // empty container stays on one line, as {} or [].
  int count = counts_.back();
  counts_.pop_back();
  if (indent_ > 0 && count > 0) newline();
  out_ += bracket;
}

void JsonWriter::BeginObject() { open('{'); }
void JsonWriter::EndObject() { close('}'); }
void JsonWriter::BeginArray() { open('['); }
void JsonWriter::EndArray() { close(']'); }

void JsonWriter::Key(std::string_view key) {
  beforeValue();
  AppendJsonString(out_, key);
  out_ += indent_ > 0 ? ": " : ":";
  after_key_ = true;
}

void JsonWriter::String(std::string_view value) {
  beforeValue();
  AppendJsonString(out_, value);
}

void JsonWriter::Int(int64_t value) {
  beforeValue();
  out_ += std::to_string(value);
}

void JsonWriter::Uint(uint64_t value) {
  beforeValue();
  out_ += std::to_string(value);
}

void JsonWriter::Double(double value) {
  beforeValue();
  // Nothing is appended for the failed number, and a later failure does not replace the first.
  if (!AppendJsonNumber(out_, value) && error_.empty()) {
    error_ = std::isnan(value)
                 ? "json: unsupported value: NaN"
                 : (value > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  }
}

void JsonWriter::Bool(bool value) {
  beforeValue();
  out_ += value ? "true" : "false";
}

void JsonWriter::Null() {
  beforeValue();
  out_ += "null";
}

Result<std::string> JsonWriter::Finish() {
  if (!error_.empty()) return Fail(error_);
  // The text is moved out, so Finish ends the writer's use.
  return std::move(out_);
}

}  // namespace tolvanic::base
