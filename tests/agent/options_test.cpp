/*
 * Checks ParseOptions by direct calls with argument lists, without starting the program. The
 * parser returns one of two alternatives: Options when the program should go on, or OptionsExit
 * with a status and a message when it should end. Each test runs a table of cases for one
 * alternative and confirms which one it got before reading it. The argument lists hold no program
 * name; that is passed separately and appears in the usage text.
 */
#include "agent/options.h"

#include <gtest/gtest.h>

namespace tolvanic::agent {
namespace {

// Spelled out here instead of taken from Usage, so that a change in the real text is noticed. Each
// description line starts with four spaces and a tab.
constexpr char kUsage[] =
    "Usage of ./prog:\n"
    "  -config string\n"
    "    \tpath to config file (JSON or YAML) (default \"/etc/tolvanic-client/config.json\")\n"
    "  -init\n"
    "    \tcreate example config file and exit\n"
    "  -platform-url string\n"
    "    \tplatform URL (used with --init)\n"
    "  -token string\n"
    "    \tserver token (used with --init)\n";

TEST(ParseOptions, ReadsOptionsByTheRules) {
  struct Case {
    std::vector<std::string> args;
    Options want;
  };
  const std::string def = kDefaultConfigPath;
  // A flag that needs a value takes the next argument whatever it looks like, so "--config --init"
  // sets the path to "--init". With "=" the split is at the first one, and a repeated flag keeps
  // its last value. Parsing stops at "--" or the first plain argument, "-" included: "-token a
  // stop -token b" leaves the token at "a".
  const Case cases[] = {
      {{}, {def, false, "", ""}},
      {{"-config", "/c"}, {"/c", false, "", ""}},
      {{"--config", "/c"}, {"/c", false, "", ""}},
      {{"-config=/c"}, {"/c", false, "", ""}},
      {{"--config=/c"}, {"/c", false, "", ""}},
      {{"--config="}, {"", false, "", ""}},
      {{"--config=a=b"}, {"a=b", false, "", ""}},
      {{"--config", "-dash"}, {"-dash", false, "", ""}},
      {{"--config", "--init"}, {"--init", false, "", ""}},
      {{"--config", "/a", "-config", "/b"}, {"/b", false, "", ""}},
      {{"--init", "--platform-url", "https://u", "--token", "t"}, {def, true, "https://u", "t"}},
      {{"-init=true"}, {def, true, "", ""}},
      {{"-init=T"}, {def, true, "", ""}},
      {{"-init=1"}, {def, true, "", ""}},
      {{"-init=True"}, {def, true, "", ""}},
      {{"--init", "-init=false"}, {def, false, "", ""}},
      {{"-init=0"}, {def, false, "", ""}},
      {{"-init=F"}, {def, false, "", ""}},
      {{"--init", "false"}, {def, true, "", ""}},
      {{"run", "--init"}, {def, false, "", ""}},
      {{"-", "--init"}, {def, false, "", ""}},
      {{"--", "--init"}, {def, false, "", ""}},
      {{"--init", "--", "--bogus"}, {def, true, "", ""}},
      {{"-token", "a", "stop", "-token", "b"}, {def, false, "", "a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto got = ParseOptions(c.args, "./prog");
    // The message on the right is evaluated only when the assertion fails, so std::get cannot
    // throw after a good parse.
    ASSERT_TRUE(std::holds_alternative<Options>(got)) << std::get<OptionsExit>(got).message;
    const auto& options = std::get<Options>(got);
    EXPECT_EQ(options.Config, c.want.Config);
    EXPECT_EQ(options.Init, c.want.Init);
    EXPECT_EQ(options.PlatformURL, c.want.PlatformURL);
    EXPECT_EQ(options.Token, c.want.Token);
  }
}

TEST(ParseOptions, EndsTheProcessOnHelpAndErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string line;  // before the usage text; empty for help
  };
  // Arguments are handled from left to right and the first one that ends the parsing decides:
  // "--help" before "--bogus" gives 0, the reverse gives 2. Names are case-sensitive. A bad
  // boolean value is quoted with escapes, so a tab shows as \t and the byte 0xff as \xff.
  const Case cases[] = {
      {{"-h"}, 0, ""},
      {{"--h"}, 0, ""},
      {{"-help"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"--help=yes"}, 0, ""},
      {{"--config", "/c", "--help", "--bogus"}, 0, ""},
      {{"--verbose"}, 2, "flag provided but not defined: -verbose"},
      {{"--verbose=1"}, 2, "flag provided but not defined: -verbose"},
      {{"-Config"}, 2, "flag provided but not defined: -Config"},
      {{"---config"}, 2, "bad flag syntax: ---config"},
      {{"---"}, 2, "bad flag syntax: ---"},
      {{"-=x"}, 2, "bad flag syntax: -=x"},
      {{"--=x"}, 2, "bad flag syntax: --=x"},
      {{"--config"}, 2, "flag needs an argument: -config"},
      {{"--init", "-token"}, 2, "flag needs an argument: -token"},
      {{"-platform-url"}, 2, "flag needs an argument: -platform-url"},
      {{"-init=yes"}, 2, "invalid boolean value \"yes\" for -init: parse error"},
      {{"--init="}, 2, "invalid boolean value \"\" for -init: parse error"},
      {{"-init=\t\xff"}, 2, "invalid boolean value \"\\t\\xff\" for -init: parse error"},
      {{"--bogus", "--help"}, 2, "flag provided but not defined: -bogus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto got = ParseOptions(c.args, "./prog");
    ASSERT_TRUE(std::holds_alternative<OptionsExit>(got));
    const auto& exit = std::get<OptionsExit>(got);
    EXPECT_EQ(exit.status, c.status);
    // Help is the usage text alone; an error puts its line and a newline before it.
    EXPECT_EQ(exit.message, c.line.empty() ? std::string(kUsage) : c.line + "\n" + kUsage);
  }
}

}  // namespace
}  // namespace tolvanic::agent
