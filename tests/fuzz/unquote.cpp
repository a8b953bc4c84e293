/*
 * Turns a quoted string back into its bytes, strictly: anything malformed gives nullopt rather
 * than a best guess. Unquote walks the text between the quotes, copying plain bytes and resolving
 * escapes; number reads the digits of numeric ones, and appendUtf8 encodes those that name a code
 * point.
 */
#include "unquote.h"

#include <cstdint>

namespace tolvanic::fuzz {
namespace {

std::optional<uint32_t> number(std::string_view digits, int base) {
  uint32_t value = 0;
  // A character that is no digit becomes 99, which fails the base check. Callers pass at most
  // eight hex digits, so the value fits 32 bits.
  for (char c : digits) {
    int digit = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : 99;
    if (digit >= base) return std::nullopt;
    value = value * base + digit;
  }
  return value;
}

// Expects a valid code point, which the caller has checked. For example, 0xE9 becomes the two
// bytes C3 A9.
void appendUtf8(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

}  // namespace

std::optional<std::string> Unquote(std::string_view quoted) {
  // The size check keeps a lone quote from serving as both ends.
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::nullopt;
  std::string_view rest = quoted.substr(1, quoted.size() - 2);
  std::string out;
  while (!rest.empty()) {
    char c = rest.front();
    if (c == '"' || c == '\n') return std::nullopt;
    rest.remove_prefix(1);
    if (c != '\\') {
      out += c;
      continue;
    }
    if (rest.empty()) return std::nullopt;
    char escape = rest.front();
    rest.remove_prefix(1);
    static constexpr std::string_view kSimple = "abfnrtv\\\"";
    static constexpr std::string_view kMeaning = "\a\b\f\n\r\t\v\\\"";
    // The two tables run in parallel, so a position in one gives the byte in the other.
    if (size_t at = kSimple.find(escape); at != std::string_view::npos) {
      out += kMeaning[at];
      continue;
    }
    size_t width = escape == 'x' ? 2 : escape == 'u' ? 4 : escape == 'U' ? 8 : 3;
    bool octal = escape >= '0' && escape <= '7';
    if (!octal && escape != 'x' && escape != 'u' && escape != 'U') return std::nullopt;
    std::string_view digits = octal ? std::string_view(rest.data() - 1, 3) : rest.substr(0, width);
    if (octal && rest.size() < 2) return std::nullopt;
    if (digits.size() != width) return std::nullopt;
    auto value = number(digits, octal ? 8 : 16);
    if (!value) return std::nullopt;
    // The first octal digit was already taken as the escape character, leaving two to skip.
    rest.remove_prefix(octal ? 2 : width);
    if (escape == 'x' || octal) {
      if (*value > 0xFF) return std::nullopt;
      out += static_cast<char>(*value);
    } else {
      if (*value > 0x10FFFF || (*value >= 0xD800 && *value <= 0xDFFF)) return std::nullopt;
      appendUtf8(out, *value);
    }
  }
  return out;
}

}  // namespace tolvanic::fuzz
