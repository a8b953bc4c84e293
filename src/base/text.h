// Text helpers: printf-style formatting, trimming and splitting, ASCII case folding, and the
// quoted and list forms used in messages.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolvanic::base {

// Returns the printf-formatted text (use %lld with (long long) for 64-bit integers).
std::string Sprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Returns the text without leading and trailing white space (space, \t, \n, \v, \f, \r).
std::string_view TrimSpace(std::string_view text);
// Returns the fields of the text split at runs of white space; no empty fields.
std::vector<std::string_view> Fields(std::string_view text);
// Returns the pieces of the text split at every `sep`; n separators give n + 1 pieces.
std::vector<std::string_view> Split(std::string_view text, char sep);

// Returns the text with ASCII letters lower-cased.
std::string ToLowerAscii(std::string_view text);
// Returns whether the texts are equal without regard to ASCII letter case.
bool EqualFold(std::string_view a, std::string_view b);

// Returns the text in double quotes with Go-style escapes: \a \b \f \n \r \t \v \" \\,
// \xNN for other control bytes, DEL and invalid UTF-8 bytes, \uNNNN or \UNNNNNNNN for
// non-printable characters; printable characters stay as they are.
std::string Quote(std::string_view text);

// Returns the list written as "[a b c]" (the names separated by single blanks).
std::string ListText(const std::vector<std::string>& items);

// Returns whether the text starts with / ends with the prefix / suffix.
inline bool HasPrefix(std::string_view s, std::string_view p) { return s.starts_with(p); }
inline bool HasSuffix(std::string_view s, std::string_view p) { return s.ends_with(p); }

}  // namespace tolvanic::base
