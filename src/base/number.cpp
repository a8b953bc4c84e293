/*
 * Reads a whole text as a double and turns each kind of failure into an error quoting the input.
 */
#include "base/number.h"

#include "base/text.h"

namespace tolvanic::base {

Result<double> ParseFloat(std::string_view text) {
  auto failure = [&](std::string_view why) {
    return Fail("strconv.ParseFloat: parsing " + Quote(text) + ": " + std::string(why));
  };
  std::string_view digits = text;
  // In "+-1" the plus stays, so from_chars rejects it.
  if (digits.starts_with('+') && !digits.substr(1).starts_with('-')) digits.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Checked before the range: "1e999x" is a syntax error, "1e999" out of range.
  if (digits.empty() || end != digits.data() + digits.size()) return failure("invalid syntax");
  if (ec == std::errc::invalid_argument) return failure("invalid syntax");
  if (ec == std::errc::result_out_of_range) return failure("value out of range");
  return value;
}

}  // namespace tolvanic::base
