/*
 * Checks the text helpers against literal results: quoting with escapes, trimming, splitting,
 * listing and comparing without case. Quoting has a table of its own because its rules depend on
 * the kind of character.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace tolvanic::base {
namespace {

TEST(Text, QuoteLikeTheGoFormat) {
  struct Case {
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"yes", R"("yes")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"\xff", R"("\xff")"},
      {"\xe2\x82", R"("\xe2\x82")"},
      {"\u00a0\u200b\u2028\ufeff", R"("\u00a0\u200b\u2028\ufeff")"},
      {"\U000f0000", R"("\U000f0000")"},
      {"é日本", "\"é日本\""},
      // Printable is exactly the letters, marks, numbers, punctuation and symbols, and the
      // ASCII space: unassigned code points and tag characters are escaped too.
      {"\u0378", R"("\u0378")"},
      {"\U000e0001", R"("\U000e0001")"},
      {"\U000e007f\U0010ffff\ue000", R"("\U000e007f\U0010ffff\ue000")"},
      {"\u3000\u2029\u00ad", R"("\u3000\u2029\u00ad")"},
      {" \u0301\u9fff\U0003134a\U000e0100\U0001f600\ufffd",
       "\" \u0301\u9fff\U0003134a\U000e0100\U0001f600\ufffd\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.input), c.want);
  }
}

TEST(Text, TrimSplitAndFields) {
  EXPECT_EQ(TrimSpace(" \t a b \n"), "a b");
  EXPECT_EQ(TrimSpace("\n"), "");
  EXPECT_EQ(Fields("  a \t b\nc  "), (std::vector<std::string_view>{"a", "b", "c"}));
  EXPECT_TRUE(Fields("   ").empty());
  // Unlike Fields, which drops empty pieces, Split keeps them: three separators would give four
  // pieces, and even empty text gives one.
  EXPECT_EQ(Split("a\n\nb\n", '\n'), (std::vector<std::string_view>{"a", "", "b", ""}));
  EXPECT_EQ(Split("", '\n'), (std::vector<std::string_view>{""}));
  EXPECT_EQ(ListText({"machine_id", "fs_uuid"}), "[machine_id fs_uuid]");
  EXPECT_EQ(ListText({}), "[]");
  EXPECT_TRUE(EqualFold("Platform_URL", "platform_url"));
  // A text that is only a prefix of the other is not equal.
  EXPECT_FALSE(EqualFold("platform_url", "platform_ur"));
}

}  // namespace
}  // namespace tolvanic::base
