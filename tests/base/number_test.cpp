/*
 * Checks how text becomes a number, both through a parser that explains its failures in words and
 * through parsers that give just a value or nothing. The tables set accepted and refused spellings
 * side by side, so the differences in signs, whole-text matching and range can be compared row by
 * row.
 */
#include "base/number.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

namespace tolvanic::base {
namespace {

TEST(ParseFloat, ReadsDecimalNumbersAndReportsLikeTheAgentsParser) {
  struct Case {
    std::string_view text;
    double want;
    std::string error;
  };
  // One leading plus is accepted, two signs are not. The message quotes the input as given and
  // tells bad syntax from overflow: 1e999 is well formed but too large for a double.
  const Case cases[] = {
      {"0.52", 0.52, ""},
      {"+1.5", 1.5, ""},
      {"-2", -2, ""},
      {"1e3", 1000, ""},
      {"abc", 0, R"(strconv.ParseFloat: parsing "abc": invalid syntax)"},
      {"1.5x", 0, R"(strconv.ParseFloat: parsing "1.5x": invalid syntax)"},
      {"", 0, R"(strconv.ParseFloat: parsing "": invalid syntax)"},
      {"+-1", 0, R"(strconv.ParseFloat: parsing "+-1": invalid syntax)"},
      {"1e999", 0, R"(strconv.ParseFloat: parsing "1e999": value out of range)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseFloat(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_DOUBLE_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

// nullopt is written as -1 here: none of the cases wants that number.
TEST(ParseDecimal, TakesTheWholeTextAndSaysWhichSignsItAllows) {
  struct Case {
    std::string_view text;
    int64_t plain;      // ParseDecimal<int64_t>
    int64_t signed_;    // ParseSignedDecimal<int64_t>
    int64_t unsigned_;  // ParseDecimal<uint64_t>
  };
  // The last number, about 1e20, is beyond both types, as uint64_t ends near 1.8e19.
  const Case cases[] = {
      {"42", 42, 42, 42},   {"-7", -7, -7, -1},
      {"+7", -1, 7, -1},    {"+-7", -1, -1, -1},
      {"", -1, -1, -1},     {" 1", -1, -1, -1},
      {"1 ", -1, -1, -1},   {"1.5", -1, -1, -1},
      {"0x10", -1, -1, -1}, {"99999999999999999999", -1, -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseDecimal<int64_t>(c.text).value_or(-1), c.plain);
    EXPECT_EQ(ParseSignedDecimal<int64_t>(c.text).value_or(-1), c.signed_);
    auto u = ParseDecimal<uint64_t>(c.text);
    // The cast loses nothing, because 42 is the largest value a row yields.
    EXPECT_EQ(u ? static_cast<int64_t>(*u) : -1, c.unsigned_);
  }
  EXPECT_DOUBLE_EQ(ParseDecimal<double>("2.5e1").value_or(-1), 25);
  // The fallback of 0 is finite, so a refused "inf" would fail here. Infinity has to be spelled
  // out: the overflowing 1e999 gives no value instead.
  EXPECT_TRUE(std::isinf(ParseDecimal<double>("inf").value_or(0)));
  EXPECT_FALSE(ParseDecimal<double>("+2.5").has_value());
  EXPECT_FALSE(ParseDecimal<double>("1e999").has_value());
}

}  // namespace
}  // namespace tolvanic::base
