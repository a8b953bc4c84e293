/*
 * Pins the keyed hash, the secret comparison, the random token maker and the token mask to fixed
 * expectations. The tests call free functions directly and share no state, so they can run in any
 * order.
 */
#include "devplatform/signing.h"

#include <gtest/gtest.h>

#include <set>

#include "support/status.h"

namespace tolvanic::devplatform {
namespace {

TEST(SigningTest, HmacMatchesKnownVectors) {
  struct Case {
    std::string_view name, key, message, hex;
  } cases[] = {
      // RFC 4231, test case 2.
      {"rfc4231", "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"empty key and message", "", "",
       "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HmacSha256Hex(c.key, c.message), c.hex);
  }
}

TEST(SigningTest, SameSecretComparesWholeTexts) {
  struct Case {
    std::string_view a, b;
    bool same;
  } cases[] = {
      {"token", "token", true},
      {"token", "tokeN", false},
      {"token", "token ", false},
      {"token", "toke", false},
      {"", "", true},
      {"", "x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
    EXPECT_EQ(SameSecret(c.a, c.b), c.same);
  }
}

TEST(SigningTest, RandomHexIsFreshLowerHex) {
  // A set drops repeats, so its final size counts the distinct tokens: 20 draws must leave 20
  // entries.
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto token = RandomHex(32);
    ASSERT_OK(token);
    // The argument counts bytes, and a byte takes two hex digits, so 32 gives 64 characters.
    EXPECT_EQ(token->size(), 64u);
    EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos) << *token;
    seen.insert(*token);
  }
  EXPECT_EQ(seen.size(), 20u);
}

TEST(SigningTest, MaskTokenShowsOnlyAPrefix) {
  // Four characters stay, then one ellipsis; a shorter token stays whole and still gets the
  // ellipsis.
  EXPECT_EQ(MaskToken("d3bfa98dc79beb61"), "d3bf\u2026");
  EXPECT_EQ(MaskToken("ab"), "ab\u2026");
}

}  // namespace
}  // namespace tolvanic::devplatform
