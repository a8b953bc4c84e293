#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/file.h"
#include "base/text.h"
#include "collector/collector_internal.h"
#include "expect.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

extern char** environ;

namespace tolvanic::collector {
namespace {

// Children of the test with chosen command lines. Each runs "sh -c 'read _'" (argv[0] and
// the arguments after the script are free text) and blocks reading a pipe the fixture holds;
// closing the pipe ends them all, and the destructor kills and reaps what it started.
class Processes {
 public:
  Processes() {
    if (::pipe2(pipe_, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2";
  }
  ~Processes() {
    ::close(pipe_[1]);
    for (pid_t pid : pids_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    ::close(pipe_[0]);
  }
  Processes(const Processes&) = delete;
  Processes& operator=(const Processes&) = delete;

  // Starts `path` with the argv as given; stdin is the held pipe.
  void Start(const std::string& path, const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_[0], 0);
    pid_t pid = 0;
    int err = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(err, 0) << path;
    pids_.push_back(pid);
  }
  // Starts a shell blocked on the pipe whose command line is argv0, "-c", "read _", rest...
  void StartReader(const std::string& argv0, std::vector<std::string> rest) {
    std::vector<std::string> argv = {argv0, "-c", "read _"};
    argv.insert(argv.end(), rest.begin(), rest.end());
    Start("/bin/sh", argv);
  }

 private:
  int pipe_[2] = {-1, -1};
  std::vector<pid_t> pids_;
};

// Returns the count for a pattern that compiles, leaving nothing out.
int64_t count(const std::string& pattern) {
  auto re = compileProcessPattern(pattern);
  EXPECT_TRUE(re.has_value()) << re.error().message();
  return re ? countProcesses(**re) : -1;
}

// Waits (up to 10 s) until the scan sees `want` processes for the pattern, for processes
// that a shell starts in the background.
int64_t awaitCount(const std::string& pattern, int64_t want) {
  int64_t got = 0;
  for (int i = 0; i < 1000; ++i) {
    got = count(pattern);
    if (got == want) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return got;
}

// pgrep's count for the pattern in a UTF-8 locale, or -1 when it prints no count.
int64_t pgrepCount(const std::string& pattern) {
  sys::CommandResult run = sys::RunCommand({.argv = {"pgrep", "-f", "-c", "--", pattern}});
  std::string_view text = base::TrimSpace(run.output);
  int64_t count = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
  return ec == std::errc() && end == text.data() + text.size() ? count : -1;
}

TEST(CountProcesses, MatchesWhatPgrepCounts) {
  if (!sys::LookPath("pgrep")) GTEST_SKIP() << "no pgrep on this host";
  testing::ScopedEnv locale("LC_ALL", "C.UTF-8");
  const std::string tag = base::Sprintf("tvq%d", static_cast<int>(::getpid()));
  testing::TempDir dir;
  Processes procs;
  procs.StartReader(tag + "-nginx: master process",
                    {tag + "-worker", "--conf=/etc/" + tag + ".conf"});
  procs.StartReader("/usr/sbin/" + tag + "-db", {"x\ty\x01z\x7f", "caf\xc3\xa9-\xe6\x97\xa5"});
  procs.StartReader(tag + "-line\nbreak", {"", "trailing "});
  // A zombie: a command that has ended and is not reaped yet has an empty command line.
  std::string zombie = dir.path() + "/" + tag + "-z";
  std::filesystem::copy_file("/bin/true", zombie);
  std::filesystem::permissions(zombie, std::filesystem::perms::owner_exec,
                               std::filesystem::perm_options::add);
  procs.Start(zombie, {"ignored argv0"});
  ASSERT_EQ(awaitCount("^\\[" + tag + "-z\\] <defunct>$", 1), 1) << "the zombie never showed";
  // And the three readers with their own command lines: a start under an emulator shows the
  // parent's command line until the exec.
  ASSERT_EQ(awaitCount(tag, 4), 4) << "the readers never showed";

  struct Case {
    std::string_view name;
    std::string pattern;
    int64_t want;  // -1: whatever pgrep counts
  };
  const Case cases[] = {
      {"plain text in every command line", tag, 4},
      {"start anchor", "^" + tag + "-nginx: master", 1},
      {"end anchor", tag + "\\.conf$", 1},
      {"alternation", tag + "-(worker|db)", 2},
      {"bracket expression", "^/usr/sbin/" + tag + "-[a-z]+ ", 1},
      {"character class", "tvq[[:digit:]]+-nginx:", 1},
      {"repetition count", "tvq[0-9]{1,10}-db", 1},
      {"arguments joined by blanks", tag + "-nginx: master process -c read _ " + tag + "-worker",
       1},
      {"control bytes as question marks", tag + "-db -c read _ x\\?y\\?z\\? ", 1},
      {"UTF-8 text as it is", "caf\xc3\xa9-\xe6\x97\xa5$", 1},
      {"a dot takes one UTF-8 character", tag + "-db .* caf.-.$", 1},
      {"a bracket takes one UTF-8 character", "caf[\xc3\xa9\xc3\xa8]-", 1},
      {"line feed as a blank, empty argument kept", tag + "-line break -c read _  trailing $", 1},
      {"empty command line reads [comm] <defunct>", "^\\[" + tag + "-z\\] <defunct>$", 1},
      {"kernel thread reads [comm]", "^\\[kthreadd\\]$", -1},
      {"case matters", tag + "-NGINX", 0},
      {"matches nothing", tag + "-nothing", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.pattern);
    int64_t ours = count(c.pattern);
    EXPECT_EQ(ours, pgrepCount(c.pattern));
    if (c.want >= 0) {
      EXPECT_EQ(ours, c.want);
    }
  }
}

// Back-references need a backtracking matcher, whose time can grow exponentially with the
// text: such a pattern is refused, named, instead of being tried on every process.
TEST(CompileProcessPattern, RefusesWhatCannotMatchInLinearTime) {
  struct Case {
    std::string pattern;
    std::string error;
  };
  const Case cases[] = {
      {"(.*)(.*)(.*)(.*)(.*)\\5\\4\\3\\2\\1x",
       "invalid pattern \"(.*)(.*)(.*)(.*)(.*)\\\\5\\\\4\\\\3\\\\2\\\\1x\": invalid escape "
       "sequence: \\5"},
      {"nginx-(", "invalid pattern \"nginx-(\": missing ): nginx-("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto re = compileProcessPattern(c.pattern);
    ASSERT_FALSE(re.has_value());
    EXPECT_EQ(re.error().message(), c.error);
    ExpectResult(CheckProcess(c.pattern, 1), "process:" + c.pattern, "error",
                 std::string("invalid pattern"), c.error);
  }
}

// The count leaves out the agent and the commands it runs (their whole process groups), while
// it is running them; its other children count, as a container's first process is the parent
// of every orphan in the container.
TEST(CheckProcess, LeavesOutTheAgentAndTheCommandsItRuns) {
  const std::string tag = base::Sprintf("tvq%d", static_cast<int>(::getpid()));
  testing::TempDir dir;
  const std::string started = dir.Path("started");
  // A command of the agent's, with a child of its own in its group; both end when the test
  // kills the group.
  std::thread command([&] {
    sys::RunCommand({.argv = {"sh", "-c",
                              "sh -c 'sleep 30; :' " + tag + "-command & echo $$ >" + started +
                                  "; wait",
                              tag + "-command"},
                     .timeout = std::chrono::seconds(60)});
  });
  Processes procs;
  procs.StartReader("sh", {tag + "-child"});
  ASSERT_EQ(awaitCount(tag + "-(child|command)$", 3), 3);
  std::string group;
  for (int i = 0; i < 1000 && group.empty(); ++i) {
    std::ifstream(started) >> group;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  ExpectResult(CheckProcess(tag + "-(child|command)$", 1), "process:" + tag + "-(child|command)$",
               "ok", std::string("1 running (min: 1)"));
  ExpectResult(CheckProcess(tag + "-command$", 1), "process:" + tag + "-command$", "critical",
               std::string("0 running (min: 1)"), "expected >= 1, found 0");
  // This test program plays the agent: its own command line is left out.
  std::string self = base::ReadFile("/proc/self/cmdline").value_or("");
  std::replace(self.begin(), self.end(), '\0', ' ');
  auto re = compileProcessPattern("^" + RE2::QuoteMeta(base::TrimSpace(self)) + "$");
  ASSERT_TRUE(re.has_value()) << re.error().message();
  EXPECT_EQ(countProcesses(**re), 1);
  EXPECT_EQ(countProcesses(**re, {.self = ::getpid()}), 0);

  ASSERT_FALSE(group.empty());
  ::kill(-std::stoi(group), SIGKILL);
  command.join();
}

TEST(CheckProcess, CountsAgainstTheMinimum) {
  const std::string tag = base::Sprintf("tvq%d", static_cast<int>(::getpid()));
  Processes procs;
  for (int i = 0; i < 2; ++i) procs.StartReader("sh", {tag + "-app"});
  ASSERT_EQ(awaitCount(tag + "-app$", 2), 2);
  struct Case {
    std::string_view name;
    int64_t min_count;
    std::string status;
    std::string value;
    std::string error;
  };
  const Case cases[] = {
      {"above the minimum", 1, "ok", "2 running (min: 1)", ""},
      {"exactly the minimum", 2, "ok", "2 running (min: 2)", ""},
      {"too few", 3, "critical", "2 running (min: 3)", "expected >= 3, found 2"},
      {"minimum below 1 is raised", -4, "ok", "2 running (min: 1)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectResult(CheckProcess(tag + "-app$", c.min_count), "process:" + tag + "-app$", c.status,
                 c.value, c.error);
  }
}

}  // namespace
}  // namespace tolvanic::collector
