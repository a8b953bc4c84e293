// Number parsing, one function per rule, so a caller says which rule its input follows.
#pragma once

#include <charconv>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace tolvanic::base {

// Returns the whole text read as a decimal number: digits with an optional leading '-' (for
// floating types also a fraction, an exponent, "inf" or "nan"); nullopt for anything else,
// including a leading '+' or blank, and for a value out of the type's range.
template <class T>
std::optional<T> ParseDecimal(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Returns ParseDecimal's number, a single leading '+' also accepted.
template <class T>
std::optional<T> ParseSignedDecimal(std::string_view text) {
  if (text.starts_with('+') && !text.substr(1).starts_with('-')) text.remove_prefix(1);
  return ParseDecimal<T>(text);
}

// Returns the text read as a floating-point number by ParseSignedDecimal's rule; fails like
// `strconv.ParseFloat: parsing "abc": invalid syntax` or `...: value out of range`.
[[nodiscard]] Result<double> ParseFloat(std::string_view text);

}  // namespace tolvanic::base
