// The tolvanic-client program run whole: the command line, init mode in a private mount
// namespace (the real /etc is never written), the configuration hint, the start lines and
// the signals that end the daemon.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "agent/options.h"
#include "base/file.h"
#include "support/fake_platform.h"
#include "support/run_binary.h"
#include "support/temp_dir.h"

namespace tolvanic::agent {
namespace {

using namespace std::chrono_literals;
using testing::FileMode;
using testing::OverlayWrapper;
using testing::ReadFile;
using testing::RunBinary;
using testing::RunOptions;
using testing::TempDir;

// Compared byte for byte with the stderr of an init run that has no usable URL or token, so the
// closing newline is part of the expected text.
constexpr char kInitUsage[] =
    "Usage: tolvanic-client --init --platform-url URL --token TOKEN [--config PATH]\n";

// Builds the complete stderr of a daemon run that cannot load its configuration. Only the first
// line varies with the error; the advice below it is fixed, and the comparison is exact, so a
// change to the program's wording has to be made here too.
std::string hint(const std::string& error) {
  return "ERROR: " + error +
         "\n\n"
         "Create a config file first:\n"
         "  tolvanic-client --init --platform-url https://platform.example.com --token "
         "YOUR_SERVER_TOKEN\n"
         "\n"
         "Or create /etc/tolvanic-client/config.json manually:\n"
         "  {\n"
         "    \"platform_url\": \"https://platform.example.com\",\n"
         "    \"token\": \"YOUR_SERVER_TOKEN\"\n"
         "  }\n";
}

// Gives the exact bytes init mode writes: keys in alphabetical order, the two intervals and the
// log level at fixed values, and no newline after the closing brace. The url and token are pasted
// in without JSON escaping, so a caller may only pass values without quotes, backslashes or
// control characters.
std::string exampleConfig(const std::string& url, const std::string& token) {
  return "{\n  \"heartbeat_interval_seconds\": 30,\n  \"log_level\": \"info\",\n"
         "  \"platform_url\": \"" +
         url + "\",\n  \"report_interval_seconds\": 60,\n  \"token\": \"" + token + "\"\n}";
}

// Each case ends before any configuration is read, so no overlay or fake platform is needed.
// Asking for help exits with 0 and a command line that cannot be parsed with 2, but both print to
// stderr and leave stdout empty.
TEST(CommandLine, HelpAndErrorsPrintTheUsageOnStderr) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string line;  // before the usage text
  };
  // Messages name a known or unknown flag with one dash however it was typed, so "--verbose" is
  // reported as "-verbose". Only the syntax error repeats the argument as given, as in "---init".
  const Case cases[] = {
      {{"--help"}, 0, ""},
      {{"-h"}, 0, ""},
      {{"--verbose"}, 2, "flag provided but not defined: -verbose\n"},
      {{"--config"}, 2, "flag needs an argument: -config\n"},
      {{"---init"}, 2, "bad flag syntax: ---init\n"},
      {{"-init=maybe"}, 2, "invalid boolean value \"maybe\" for -init: parse error\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // The invoked name differs from the binary's own, so a name fixed in the program would fail
    // the comparison below.
    auto run = RunBinary({.args = c.args, .argv0 = "./renamed-client"});
    EXPECT_EQ(run.exit_code, c.status);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.line + Usage("./renamed-client"));
  }
  // The usage names the program exactly as it was invoked.
  EXPECT_TRUE(Usage("./renamed-client").starts_with("Usage of ./renamed-client:\n"));
}

// Init mode runs with /etc overlaid in its own mount namespace: what it writes under /etc
// lands in the layer's up/ directory.
class InitMode : public ::testing::Test {
 protected:
  // Mounting over /etc needs root, so without it the test bodies are skipped instead of failing.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    // Taken before the program runs. The client may be installed on this machine, so TearDown
    // compares with this value and does not simply demand that the directory is absent.
    real_dir_existed_ = std::filesystem::exists("/etc/tolvanic-client");
  }
  void TearDown() override {
    EXPECT_EQ(std::filesystem::exists("/etc/tolvanic-client"), real_dir_existed_);
  }

  // Runs the program with etc layered over /etc. The command in then is handed to the wrapper to
  // run the program through, which lets a test give up root after the mounts that need it. The
  // caller keeps etc alive, because it looks into up/ after the run.
  static testing::RunResult runInit(const TempDir& etc, std::vector<std::string> args,
                                    std::vector<std::string> then = {}) {
    return RunBinary({.args = std::move(args),
                      .wrapper = OverlayWrapper({{"/etc", etc.path()}}, std::move(then))});
  }

  bool real_dir_existed_ = false;
};

// Covers the three places a configuration can go: the default path, a path whose parents are
// missing, and a directory that already exists. Both the message and the file itself are checked,
// the file from outside the mount namespace.
TEST_F(InitMode, WritesTheExampleConfigurationCreatingItsDirectory) {
  struct Case {
    std::string_view name;
    std::string config;    // --config, or empty for the default path
    std::string made_dir;  // the directory init mode must create, mode 0700
  };
  // Shared by the cases, which use different paths in it. It is not under the overlay, so the
  // program's writes there are seen directly.
  TempDir files;
  // "new/deeper" has two missing levels, so creating just the last one would not be enough. An
  // empty made_dir means the directory was there before, and its mode is then not checked.
  const Case cases[] = {
      {"default path", "", "/etc/tolvanic-client"},
      {"--config in a missing directory", files.Path("new/deeper/c.json"),
       files.Path("new/deeper")},
      {"--config in an existing directory", files.Path("c.json"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh layer for each case: the first one leaves tolvanic-client in up/, and the check at
    // the end of the loop requires the later ones to leave none.
    TempDir etc;
    // Mixes the two spellings on purpose: values as separate arguments and "-token=tk" with one
    // dash and an equals sign.
    std::vector<std::string> args = {"--init", "--platform-url", "https://p.example", "-token=tk"};
    if (!c.config.empty()) args.insert(args.end(), {"--config", c.config});
    std::string config = c.config.empty() ? "/etc/tolvanic-client/config.json" : c.config;
    auto result = runInit(etc, args);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, "Config written to " + config +
                              " (permissions: 0600)\n"
                              "Start the client: tolvanic-client --config " +
                              config + "\n");
    // What lands under /etc is in the overlay's up/ directory.
    std::string written = c.config.empty() ? etc.Path("up/tolvanic-client/config.json") : config;
    EXPECT_EQ(ReadFile(written), exampleConfig("https://p.example", "tk"));
    // The file holds the token in clear text, so only its owner may read it; the same goes for the
    // directory made for it.
    EXPECT_EQ(FileMode(written), 0600);
    if (!c.made_dir.empty()) {
      // For the default path made_dir only says that a directory is expected. The one examined is
      // its copy in up/, since the path under /etc exists only inside the namespace.
      EXPECT_EQ(FileMode(c.config.empty() ? etc.Path("up/tolvanic-client") : c.made_dir), 0700);
    }
    // --config elsewhere leaves /etc alone.
    EXPECT_EQ(std::filesystem::exists(etc.Path("up/tolvanic-client")), c.config.empty());
  }
}

TEST_F(InitMode, FailsWithoutItsValuesOrWhenTheFileCannotBeWritten) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  TempDir files;
  // A plain file used as a parent directory makes mkdir fail with ENOTDIR even for root. Removing
  // permissions would not do, because root passes permission checks.
  std::string not_dir = files.WriteFile("plain", "", 0600);
  // An empty URL counts as a missing one. In "--init false" the word is not the flag's value: it
  // is the first plain argument and ends the parsing, so init stays on and lacks both values.
  const Case cases[] = {
      {{"--init", "--platform-url", "https://p.example"}, kInitUsage},
      {{"--init", "--token", "tk"}, kInitUsage},
      {{"--init", "false"}, kInitUsage},
      {{"--init", "--platform-url", "", "--token", "tk"}, kInitUsage},
      // The directory cannot be made: that is said, and the write's own failure ends it.
      {{"--init", "--platform-url", "u", "--token", "tk", "--config", not_dir + "/c.json"},
       "failed to create config dir: mkdir " + not_dir +
           ": not a directory\n"
           "failed to write config: open " +
           not_dir + "/c.json: not a directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    TempDir etc;
    auto result = runInit(etc, c.args);
    // Status 1 tells these failures from a command line that cannot be parsed, which ends with 2.
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
    EXPECT_FALSE(std::filesystem::exists(etc.Path("up/tolvanic-client")));
  }
}

TEST_F(InitMode, AnUnprivilegedUserWritesItsOwnPathButNotTheDefault) {
  TempDir etc;
  TempDir files;
  // The program runs as another user than the one that made this directory, and must be able to
  // create "mine" in it.
  std::filesystem::permissions(files.path(), std::filesystem::perms::all);
  // Sets both ids to 65534 and drops the supplementary groups, so no right is left over from
  // root's groups.
  std::vector<std::string> as_nobody = {"setpriv", "--reuid=65534", "--regid=65534",
                                        "--clear-groups"};
  std::string config = files.Path("mine/c.json");
  auto own = runInit(etc, {"--init", "--platform-url", "u", "--token", "tk", "--config", config},
                     as_nobody);
  EXPECT_EQ(own.exit_code, 0);
  EXPECT_EQ(own.err, "");
  EXPECT_EQ(ReadFile(config), exampleConfig("u", "tk"));
  EXPECT_EQ(FileMode(config), 0600);
  EXPECT_EQ(FileMode(files.Path("mine")), 0700);

  // The same layer serves both runs. The first wrote nothing under /etc, so the last check of the
  // test covers the two together.
  auto system = runInit(etc, {"--init", "--platform-url", "u", "--token", "tk"}, as_nobody);
  EXPECT_EQ(system.exit_code, 1);
  EXPECT_EQ(system.out, "");
  // The two reasons differ: mkdir is refused by the permissions of /etc, while the open that
  // follows fails because the directory was never made.
  EXPECT_EQ(system.err,
            "failed to create config dir: mkdir /etc/tolvanic-client: permission denied\n"
            "failed to write config: open /etc/tolvanic-client/config.json: no such file or "
            "directory\n");
  EXPECT_FALSE(std::filesystem::exists(etc.Path("up/tolvanic-client")));
}

TEST(Daemon, PrintsTheHintWhenTheConfigurationCannotBeLoaded) {
  TempDir dir;
  std::string missing = dir.Path("missing.json");
  // This file can be read and parsed but has no platform_url, so the error comes from checking the
  // contents and not from opening the file.
  std::string incomplete = dir.WriteFile("incomplete.yaml", "token: t\n", 0600);
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"--config", missing},
       "cannot access config file: stat " + missing + ": no such file or directory"},
      {{"-init=false", "--config", missing},
       "cannot access config file: stat " + missing + ": no such file or directory"},
      // Reading stops at "run", so --init is not seen.
      {{"--config", missing, "run", "--init"},
       "cannot access config file: stat " + missing + ": no such file or directory"},
      {{"--config", incomplete}, "platform_url is required in config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto result = RunBinary({.args = c.args});
    EXPECT_EQ(result.exit_code, 1);
    // Not even the start lines appear: the configuration is loaded before they are printed.
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, hint(c.error));
  }
}

TEST(Daemon, EndsWithStatusZeroOnSigtermOrSigint) {
  struct Case {
    int sig;
    std::string_view name;
  };
  for (const auto& c : {Case{SIGTERM, "terminated"}, Case{SIGINT, "interrupt"}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The daemon registers and fetches its tasks first: a fake platform answers, and the
    // tasks cache lands in a private layer over /var/lib.
    testing::FakePlatform platform;
    // The intervals 5 and 7 differ from the defaults of 30 and 60, so the "running" line checked
    // below shows that the file's values are in use.
    std::string config = dir.WriteFile("config.yaml",
                                       "platform_url: " + platform.url() +
                                           "\ntoken: tk\nheartbeat_interval_seconds: 5\n"
                                           "report_interval_seconds: 7\n",
                                       0600);
    // Started as a live process, because the test has to send a signal while it runs. RunBinary
    // returns only after the end.
    testing::Process agent({.args = {"--config", config},
                            .wrapper = testing::OverlayWrapper(
                                {{"/var/lib", dir.MakeDir("lib"), {"tolvanic-client"}}})});
    // The signal must not be sent before this line: the output is expected to hold both it and the
    // shutdown line, in that order.
    ASSERT_TRUE(agent.WaitForLine("running", 10s)) << agent.out() << agent.err();
    auto sent = std::chrono::steady_clock::now();
    agent.Signal(c.sig);
    auto result = agent.Wait(5s);
    // Wait allows five seconds so that a slow end is still collected, but one second is the rule.
    // That is less than either interval, so a loop may not sleep out its wait before the process
    // ends.
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 1s);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    // Only the beginning and the end of the output are fixed. What registration and the first task
    // fetch print in between is left open.
    EXPECT_TRUE(
        result.out.starts_with("[tolvanic-client] v0.3.3 starting...\n"
                               "[tolvanic-client] platform: " +
                               platform.url() +
                               "\n"
                               "[tolvanic-client] config: " +
                               config + "\n"))
        << result.out;
    EXPECT_TRUE(
        result.out.ends_with("[tolvanic-client] running (heartbeat: 5s, report: 7s)\n"
                             "[tolvanic-client] received " +
                             std::string(c.name) + ", shutting down...\n"))
        << result.out;
  }
}

// OpenSSL starts at the first TLS connection, not before main: that start must still load
// OpenSSL's error texts, which name what went wrong.
TEST(Daemon, NamesATlsFailureInOpenSslsWordsThoughOpenSslStartsLate) {
  // A "platform" that answers every connection with plain HTTP at once, not TLS.
  base::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The port stays zero, so the kernel picks a free one; getsockname reads it back for the URL.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  std::atomic<bool> stop{false};
  std::thread answerer([&] {
    while (!stop) {
      pollfd p{.fd = listener.get(), .events = POLLIN, .revents = 0};
      // The 50 ms limit lets the thread see stop soon after it is set. A plain blocking accept
      // would leave the join below waiting for a connection that never comes.
      if (::poll(&p, 1, 50) != 1) continue;
      base::UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      constexpr char kReply[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
      // The length leaves out the string's terminating zero. A failed write is ignored, since the
      // client may already have hung up.
      if (conn.get() >= 0) (void)!::write(conn.get(), kReply, sizeof kReply - 1);
    }
  });
  TempDir dir;
  std::string url = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  std::string config = dir.WriteFile("config.yaml", "platform_url: " + url + "\ntoken: tk\n", 0600);
  auto result = RunBinary({.args = {"--config", config}});
  // The thread is stopped and joined before the first assertion that can leave the test. Returning
  // with it still joinable would call std::terminate, and it uses locals of this function.
  stop = true;
  answerer.join();
  EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
  // OpenSSL's own text for the record it cannot read, not "error <code>".
  constexpr std::string_view kFailed = "tls: handshake failed: ";
  auto at = result.err.find(kFailed);
  ASSERT_TRUE(result.err.starts_with("ERROR: registration failed: ") && at != std::string::npos &&
              result.err.ends_with("\n"))
      << result.err;
  std::string reason = result.err.substr(at + kFailed.size());
  // Drops the final newline, which the assertion above has shown to be there.
  reason.pop_back();
  EXPECT_FALSE(reason.empty());
  // Only lower-case letters and spaces may appear. A text such as "wrong version number" passes,
  // while a bare code fails on its digits or punctuation.
  EXPECT_EQ(reason.find_first_not_of("abcdefghijklmnopqrstuvwxyz "), std::string::npos) << reason;
}

}  // namespace
}  // namespace tolvanic::agent
