#include "sys/runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include "base/text.h"
#include "support/path_stubs.h"
#include "support/scoped_env.h"
#include "support/status.h"
#include "support/temp_dir.h"

namespace tolvanic::sys {
namespace {

using namespace std::chrono_literals;
using testing::ScopedCwd;
using testing::ScopedEnv;
using testing::TempDir;

CommandResult runShell(const std::string& script, std::chrono::milliseconds timeout = 0ms) {
  return RunCommand(Command{.argv = {"sh", "-c", script}, .timeout = timeout});
}

std::set<int> openFds(const std::string& dir = "/proc/self/fd") {
  std::set<int> fds;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return fds;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') fds.insert(std::atoi(e->d_name));
  }
  fds.erase(::dirfd(d));
  ::closedir(d);
  return fds;
}

// Returns whether this process has a child that was never reaped.
bool hasUnreapedChild() {
  int status;
  return !(::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD);
}

TEST(RunCommand, KeepsTheWriteOrderOfStdoutAndStderr) {
  auto r = runShell("echo 1; echo 2 >&2; echo 3; echo 4 >&2");
  EXPECT_TRUE(r.Ok()) << r.ErrorText();
  EXPECT_EQ(r.output, "1\n2\n3\n4\n");
}

TEST(RunCommand, PassesArgumentsOneByOneWithoutAShellAndEmptyStdin) {
  auto r = RunCommand(Command{.argv = {"printf", "%s|", "a b", "", "$HOME", "*"}});
  EXPECT_EQ(r.output, "a b||$HOME|*|");
  // cat would wait for ever on an inherited terminal; /dev/null ends it at once.
  auto cat = RunCommand(Command{.argv = {"cat"}});
  EXPECT_TRUE(cat.Ok());
  EXPECT_EQ(cat.output, "");
}

TEST(RunCommand, ReportsExitStatusAndSignal) {
  struct Case {
    std::string_view name;
    std::string script;
    bool ok;
    int exit_code;
    int signal;
    std::string error_text;
  };
  const Case cases[] = {
      {"success", "exit 0", true, 0, 0, ""},
      {"exit 3", "echo inactive; exit 3", false, 3, 0, "exit status 3"},
      {"exit 255", "exit 255", false, 255, 0, "exit status 255"},
      {"terminated", "kill -TERM $$", false, -1, SIGTERM, "signal: terminated"},
      {"killed", "kill -KILL $$", false, -1, SIGKILL, "signal: killed"},
      {"user signal", "kill -USR1 $$", false, -1, SIGUSR1, "signal: user defined signal 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = runShell(c.script);
    EXPECT_TRUE(r.started);
    EXPECT_EQ(r.Ok(), c.ok);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.signal, c.signal);
    EXPECT_EQ(r.ErrorText(), c.error_text);
  }
}

TEST(RunCommand, StartFailures) {
  TempDir dir;
  std::string garbage = dir.WriteFile("bin/garbage", "\x7f\x01not a program", 0755);
  struct Case {
    std::string_view name;
    std::vector<std::string> argv;
    std::string error;
  };
  const Case cases[] = {
      {"no command", {}, "exec: no command"},
      {"not in PATH",
       {"tolvanic-no-such-program"},
       "exec: \"tolvanic-no-such-program\": executable file not found in $PATH"},
      {"missing path",
       {"/nonexistent/x"},
       "exec: \"/nonexistent/x\": stat /nonexistent/x: no "
       "such file or directory"},
      {"not an executable format", {garbage}, "fork/exec " + garbage + ": exec format error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RunCommand(Command{.argv = c.argv});
    EXPECT_FALSE(r.started);
    EXPECT_FALSE(r.Ok());
    EXPECT_EQ(r.start_error, c.error);
    EXPECT_EQ(r.ErrorText(), c.error);
  }
}

TEST(LookPath, SearchesOnlyAbsoluteEntries) {
  TempDir dir;
  std::string abs_prog = dir.WriteFile("abs/prog", "#!/bin/sh\necho absolute\n", 0755);
  dir.WriteFile("rel/prog", "#!/bin/sh\necho relative\n", 0755);
  dir.WriteFile("prog", "#!/bin/sh\necho cwd\n", 0755);
  dir.WriteFile("plain/prog", "not executable", 0644);
  dir.MakeDir("isdir/prog");
  ScopedCwd cwd(dir.path());
  const std::string dot_error =
      "exec: \"prog\": cannot run executable found relative to current directory";
  const std::string not_found = "exec: \"prog\": executable file not found in $PATH";
  struct Case {
    std::string_view name;
    std::optional<std::string> path_env;
    std::string found;  // empty: expect `error`
    std::string error;
  };
  const Case cases[] = {
      {"absolute entry", dir.Path("abs"), abs_prog, ""},
      {"absolute entry with slash", dir.Path("abs") + "/", abs_prog, ""},
      {"relative entry refused", "rel", "", dot_error},
      {"empty entry means dot", ":/nonexistent", "", dot_error},
      {"relative match skipped for a later absolute one", "rel:" + dir.Path("abs"), abs_prog, ""},
      {"not executable and directories skipped", dir.Path("plain") + ":" + dir.Path("isdir"), "",
       not_found},
      {"empty PATH", "", "", not_found},
      {"no PATH", std::nullopt, "", not_found},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv path("PATH", c.path_env);
    auto r = LookPath("prog");
    if (c.found.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      ASSERT_OK(r);
      EXPECT_EQ(*r, c.found);
    }
  }
  // A name with a slash is used as it is, relative or not.
  ASSERT_OK(LookPath("./rel/prog"));
  EXPECT_EQ(LookPath("plain/prog").error().message(), "exec: \"plain/prog\": permission denied");

  ScopedEnv path("PATH", "rel:" + dir.Path("abs"));
  auto run = RunCommand(Command{.argv = {"prog"}});
  EXPECT_EQ(run.output, "absolute\n");
  ScopedEnv only_rel("PATH", "rel");
  EXPECT_EQ(RunCommand(Command{.argv = {"prog"}}).start_error, dot_error);
}

TEST(RunCommand, DeadlineKillsAndKeepsEarlierOutput) {
  auto start = std::chrono::steady_clock::now();
  auto r = runShell("echo before; exec sleep 30", 200ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.ErrorText(), "signal: killed");
  EXPECT_EQ(r.output, "before\n");

  auto fast = runShell("echo hi", 30s);
  EXPECT_TRUE(fast.Ok());
  EXPECT_EQ(fast.output, "hi\n");
}

TEST(RunCommand, DeadlineKillsBackgroundChildrenHoldingTheOutput) {
  // The kill reaches the whole process group, so a background child holding the pipe
  // cannot keep the run going.
  auto start = std::chrono::steady_clock::now();
  auto r = runShell("echo before; (sleep 30; echo after) & exec sleep 30", 100ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(r.output, "before\n");
}

TEST(RunCommand, StopsReadingOutputHeldByAnEscapedProcessAfterAGrace) {
  // setsid leaves the process group; the run still ends about two seconds after the kill
  // with what was written so far.
  auto start = std::chrono::steady_clock::now();
  auto r = runShell("echo before; setsid sleep 30 & exec sleep 30", 100ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(r.output, "before\n");
}

TEST(RunCommand, DeadlineAlsoEndsAChildThatClosedItsOutput) {
  auto start = std::chrono::steady_clock::now();
  auto r = runShell("exec >&- 2>&-; exec sleep 30", 200ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(r.signal, SIGKILL);
}

TEST(RunCommand, KeepsOutputUpToTheCapAndReadsTheRest) {
  // The writer would block for ever (or die of SIGPIPE) if the rest were not read.
  auto r = RunCommand(
      Command{.argv = {"sh", "-c", "head -c 1000000 /dev/zero; echo end >&2"}, .output_cap = 1000});
  EXPECT_TRUE(r.Ok()) << r.ErrorText();
  EXPECT_EQ(r.output, std::string(1000, '\0'));

  auto under = RunCommand(Command{.argv = {"printf", "12345"}, .output_cap = 5});
  EXPECT_EQ(under.output, "12345");
}

TEST(RunCommand, StdoutOnlyDrainsAndDropsStderr) {
  auto r = RunCommand(
      Command{.argv = {"sh", "-c", "echo out1; head -c 1000000 /dev/zero >&2; echo out2"},
              .stdout_only = true});
  EXPECT_TRUE(r.Ok()) << r.ErrorText();
  EXPECT_EQ(r.output, "out1\nout2\n");
}

TEST(RunCommand, LeaksNoDescriptorAndNoZombie) {
  // Descriptors the test process itself inherited without close-on-exec also reach the
  // child; anything beyond those and 0-2 would be ours.
  std::set<int> inheritable;
  for (int fd : openFds()) {
    if (fd > 2 && (::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) inheritable.insert(fd);
  }
  std::set<int> before = openFds();

  // ls lists its own descriptors; the one it opened to read the directory is skipped.
  auto listing = RunCommand(Command{.argv = {"ls", "-l", "/proc/self/fd"}});
  ASSERT_TRUE(listing.Ok()) << listing.ErrorText();
  for (std::string_view line : base::Split(listing.output, '\n')) {
    auto f = base::Fields(line);
    if (f.size() < 3 || f[f.size() - 2] != "->" || f.back().ends_with("/fd")) continue;
    int fd = std::atoi(std::string(f[f.size() - 3]).c_str());
    EXPECT_TRUE(fd <= 2 || inheritable.contains(fd)) << "child got " << line;
  }

  runShell("echo ok");
  RunCommand(Command{.argv = {"tolvanic-no-such-program"}});
  runShell("echo x; exec sleep 30", 50ms);
  RunCommand(Command{.argv = {"sh", "-c", "echo x >&2"}, .stdout_only = true});
  EXPECT_EQ(openFds(), before);
  EXPECT_FALSE(hasUnreapedChild());
}

TEST(RunCommand, RunsConcurrentlyFromManyThreads) {
  constexpr int kThreads = 8;
  constexpr int kRuns = 20;
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &good] {
      for (int i = 0; i < kRuns; ++i) {
        std::string tag = std::to_string(t) + "-" + std::to_string(i);
        auto r = RunCommand(Command{
            .argv = {"sh", "-c", "echo \"$0\"; echo \"$0\" >&2; exit 7", tag}, .timeout = 60s});
        if (r.output == tag + "\n" + tag + "\n" && r.exit_code == 7) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good, kThreads * kRuns);
  EXPECT_FALSE(hasUnreapedChild());
}

}  // namespace
}  // namespace tolvanic::sys
