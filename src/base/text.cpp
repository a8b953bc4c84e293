/*
 * Formats, splits, compares and quotes text for messages. The trimming and splitting functions
 * return views into the caller's text, which must outlive them, while the formatting, lower-casing
 * and quoting ones build new strings. Quote walks its input by decoded character, looks each one
 * up in a sorted table of printable ranges and uses Sprintf for the longer escapes.
 */
#include "base/text.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <iterator>

#include "base/utf8.h"

namespace tolvanic::base {
namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

struct RuneRange {
  char32_t first;
  char32_t last;
};

// Generated from the Unicode character data by scripts/gen-printable: the general categories
// L, M, N, P and S plus the ASCII space, so unassigned and private-use code points, format
// characters and separators other than the space get escaped.
constexpr RuneRange kPrintable[] = {
#include "base/text_printable.inc"
};

bool isPrintable(char32_t r) {
  // Finds the first range that starts after r, so only the range before it can contain r. This
  // needs the table sorted by start and free of overlaps.
  const auto* end = std::end(kPrintable);
  const auto* it =
      std::upper_bound(std::begin(kPrintable), end, r,
                       [](char32_t rune, const RuneRange& range) { return rune < range.first; });
  return it != std::begin(kPrintable) && r <= (it - 1)->last;
}

}  // namespace

std::string Sprintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  // The measuring pass consumes its argument list, so it works on a copy and leaves args for the
  // real pass.
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string out;
  if (n > 0) {
    // The extra byte holds the terminating NUL that vsnprintf writes; the second resize drops it.
    // A format error or empty result skips this and returns an empty string.
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), format, args);
    out.resize(static_cast<size_t>(n));
  }
  va_end(args);
  return out;
}

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

std::vector<std::string_view> Fields(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isSpace(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !isSpace(text[i])) ++i;
    // Trailing white space leaves i equal to start, and no empty field is added.
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == sep) {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  // Added even when empty: "a," gives "a" and "", and an empty text gives one empty piece.
  out.push_back(text.substr(start));
  return out;
}

std::string ToLowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string Quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    auto [rune, width] = DecodeRune(text.substr(i));
    // Only the one bad byte is escaped, and decoding resumes at the next byte, so valid characters
    // after it survive. A lone 0xff becomes \xff.
    if (rune == kInvalidRune) {
      unsigned char b = static_cast<unsigned char>(text[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
      i += 1;
      continue;
    }
    std::string_view raw = text.substr(i, width);
    i += width;
    // Each continue here resumes the outer loop; only the default case reaches the printable test
    // below.
    switch (rune) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (isPrintable(rune)) {
      out += raw;
    } else if (rune < 0x20 || rune == 0x7f) {
      // Two digits are enough, as these values are at most 0x7f: 0x1b gives \x1b.
      out += "\\x";
      out += kHex[rune >> 4];
      out += kHex[rune & 15];
    } else if (rune < 0x10000) {
      out += Sprintf("\\u%04x", static_cast<unsigned>(rune));
    } else {
      out += Sprintf("\\U%08x", static_cast<unsigned>(rune));
    }
  }
  out += '"';
  return out;
}

std::string ListText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

}  // namespace tolvanic::base
