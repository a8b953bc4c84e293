/*
 * Checks how ParseOptions turns a command line into Options. One test reads the parsed fields
 * back, the other runs a table of bad command lines and compares the full error text, so rewording
 * a message means changing the table too.
 */
#include "devplatform/options.h"

#include <gtest/gtest.h>

#include "support/status.h"
#include "support/temp_dir.h"

namespace tolvanic::devplatform {
namespace {

TEST(OptionsTest, ReadsEveryOption) {
  testing::TempDir dir;
  // Only the first line counts, and the spaces around it are dropped: the token becomes "s3cret".
  const std::string token_file = dir.WriteFile("token", "  s3cret \nignored\n");
  // Mixes both spellings, a value after "=" and a value as the next argument.
  auto options = ParseOptions({"--port", "8080", "--token-file=" + token_file, "--monitors",
                               "m.json", "--cert", "c.pem", "--key", "k.pem", "--keep=5",
                               "--heartbeat-interval", "5", "--report-interval", "10"});
  ASSERT_OK(options);
  EXPECT_EQ(options->Port, 8080);
  EXPECT_EQ(options->Token, "s3cret");
  EXPECT_EQ(options->MonitorsPath, "m.json");
  EXPECT_EQ(options->CertPath, "c.pem");
  EXPECT_EQ(options->KeyPath, "k.pem");
  EXPECT_EQ(options->Keep, 5u);
  EXPECT_EQ(options->HeartbeatInterval, 5);
  EXPECT_EQ(options->ReportInterval, 10);

  auto help = ParseOptions({"--help"});
  ASSERT_OK(help);
  EXPECT_TRUE(help->Help) << "help needs no token";
}

TEST(OptionsTest, RefusesBadCommandLines) {
  testing::TempDir dir;
  // A lone newline leaves nothing once the line is trimmed, so the file counts as empty.
  const std::string empty = dir.WriteFile("empty", "\n");
  // The rows about other options pass a token, so that the missing token is not the error
  // reported.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{}, "a server token is required: --token-file FILE"},
      {{"--token", "t", "--port", "70000"},
       "invalid value \"70000\" for --port: want an integer from 0 to 65535"},
      {{"--token", "t", "--keep", "0"},
       "invalid value \"0\" for --keep: want an integer from 1 to 100000"},
      {{"--token", "t", "--port"}, "option --port needs a value"},
      {{"--token", "t", "--verbose"}, "unknown option \"--verbose\""},
      {{"--token", "t", "--cert", "c.pem"}, "--cert and --key go together"},
      {{"--token-file", empty}, "token file " + empty + " is empty"},
      {{"--token-file", dir.Path("none")},
       "open " + dir.Path("none") + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto options = ParseOptions(c.args);
    ASSERT_FALSE(options.has_value());
    EXPECT_EQ(options.error().message(), c.error);
  }
}

}  // namespace
}  // namespace tolvanic::devplatform
