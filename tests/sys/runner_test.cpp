#include "sys/runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "base/text.h"
#include "support/child_sampler.h"
#include "support/hung_mount.h"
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

TEST(RunCommand, DeadlineKillsWhateverHoldsTheOutputAndKeepsEarlierOutput) {
  struct Case {
    std::string_view name;
    std::string script;
    std::chrono::milliseconds timeout;
    std::string want_output;
  };
  const Case cases[] = {
      {"the child itself", "echo before; exec sleep 30", 200ms, "before\n"},
      // The kill reaches the whole process group, so a background child holding the pipe
      // cannot keep the run going.
      {"a background child holding the output",
       "echo before; (sleep 30; echo after) & exec sleep 30", 100ms, "before\n"},
      // setsid leaves the process group; the run still ends about two seconds after the kill
      // with what was written so far.
      {"an escaped process holding the output", "echo before; setsid sleep 30 & exec sleep 30",
       100ms, "before\n"},
      {"a child that closed its output", "exec >&- 2>&-; exec sleep 30", 200ms, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = std::chrono::steady_clock::now();
    auto r = runShell(c.script, c.timeout);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_TRUE(r.started);
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_EQ(r.exit_code, -1);
    EXPECT_EQ(r.ErrorText(), "signal: killed");
    EXPECT_EQ(r.output, c.want_output);
  }

  auto fast = runShell("echo hi", 30s);
  EXPECT_TRUE(fast.Ok());
  EXPECT_EQ(fast.output, "hi\n");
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

TEST(RunCommand, ChildGetsOnlyTheStandardDescriptors) {
  // What the agent may hold without close-on-exec: a library's socket, a socketpair, a
  // listening socket and a plain file.
  std::vector<int> held = {::socket(AF_INET, SOCK_STREAM, 0), ::open("/dev/null", O_RDONLY)};
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  held.insert(held.end(), {pair[0], pair[1]});
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  held.push_back(listener);
  for (int fd : held) ASSERT_GE(fd, 3);

  // The shell lists its own descriptors, as a custom command (and whatever it leaves running
  // in the background) would hold them; a background child sees the same.
  for (const char* script : {"ls /proc/$$/fd", "sh -c 'ls /proc/$$/fd' &\nwait"}) {
    SCOPED_TRACE(script);
    auto listing = runShell(script);
    ASSERT_TRUE(listing.Ok()) << listing.ErrorText();
    EXPECT_EQ(listing.output, "0\n1\n2\n");
  }
  for (int fd : held) ::close(fd);
}

TEST(RunCommand, LeaksNoDescriptorAndNoZombie) {
  std::set<int> before = openFds();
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

TEST(RunCommand, KeepsAtMostTheCapOfChildrenAliveAndQueuesTheRest) {
  const int cap = static_cast<int>(MaxCommandsAlive());
  ASSERT_GE(cap, 16);
  std::atomic<int> good{0};
  testing::ChildSampler sampler;
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 3 * cap; ++i) {
      threads.emplace_back([&good] {
        if (RunCommand(Command{.argv = {"sleep", "0.3"}, .timeout = 60s}).Ok()) ++good;
      });
    }
  }
  EXPECT_EQ(good, 3 * cap);  // every queued command still ran
  EXPECT_LE(sampler.Max(), cap);
  EXPECT_GE(sampler.Max(), cap / 2);  // the sampler did see them run side by side
}

// A running command's process group is known as the agent's until its first process is reaped,
// whether it ends by itself or is killed; the agent's own group is not one of them.
TEST(IsCommandGroup, NamesTheGroupsOfRunningCommandsOnly) {
  TempDir dir;
  const std::string started = dir.Path("started");
  struct Case {
    std::string_view name;
    std::string script;  // given the file that tells the command has started
    bool kill;           // the test ends it by killing its group
  };
  const Case cases[] = {
      {"a command that ends by itself", "echo $$ >$0; sleep 1", false},
      {"a command killed with its child", "sleep 30 & echo $$ >$0; wait", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(started);
    std::thread command([&] {
      RunCommand(Command{.argv = {"sh", "-c", c.script, started}, .timeout = 60s});
    });
    pid_t group = 0;
    for (int i = 0; i < 1000 && group == 0; ++i) {
      std::this_thread::sleep_for(10ms);
      group = std::atoi(testing::ReadFile(started).c_str());
    }
    ASSERT_GT(group, 0);
    EXPECT_TRUE(IsCommandGroup(group));
    EXPECT_FALSE(IsCommandGroup(::getpgrp()));
    if (c.kill) ::kill(-group, SIGKILL);
    command.join();
    EXPECT_FALSE(IsCommandGroup(group));
  }
}

// Returns the state letter of /proc/<pid>/stat ('D' for uninterruptible sleep), or 0.
char processState(pid_t pid) {
  std::string stat = testing::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

TEST(RunCommand, AStuckChildIsReapedLaterAndItsCommandIsNotStartedMeanwhile) {
  testing::HungMount mount;
  if (!mount.ok()) GTEST_SKIP() << mount.why();
  // cat's read waits on a file system that never answers; the kill at the deadline cannot
  // end it while the kernel holds it.
  auto start = std::chrono::steady_clock::now();
  auto r = runShell("echo $$; exec cat " + mount.Path("hang-read.log"), 200ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(r.ErrorText(), "signal: killed");
  pid_t pid = std::atoi(r.output.c_str());
  ASSERT_GT(pid, 0) << r.output;
  EXPECT_EQ(processState(pid), 'D');

  // While it is stuck, the same command is not started again (it would only stick too, one
  // more process each time); another command still runs.
  start = std::chrono::steady_clock::now();
  auto again = runShell("echo $$; exec cat " + mount.Path("hang-read.log"), 200ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "a run would take its deadline and the reap bound";
  EXPECT_EQ(again.ErrorText(), "signal: killed");
  EXPECT_EQ(again.output, "");
  EXPECT_TRUE(runShell("true").Ok());

  // Once the file system lets go, the child dies of the kill and is reaped in the background.
  mount.Abort();
  auto give_up = std::chrono::steady_clock::now() + 20s;
  while (processState(pid) != 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(processState(pid), 0) << "child " << pid << " not reaped";
  EXPECT_FALSE(hasUnreapedChild());
  // Reaped, it runs again: the aborted mount answers at once now.
  auto after = runShell("echo $$; exec cat " + mount.Path("hang-read.log"), 5s);
  EXPECT_GT(std::atoi(after.output.c_str()), 0) << after.output;
}

}  // namespace
}  // namespace tolvanic::sys
