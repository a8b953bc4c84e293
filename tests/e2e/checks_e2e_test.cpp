// Whole-binary tests of checks that meet the host's processes and mounts: a pattern that
// would backtrack, the agent as the first process of a PID namespace, a hung mount in the
// first cycle, and the commands still running when the agent is told to stop.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "base/text.h"
#include "e2e/installation.h"
#include "support/hung_mount.h"
#include "support/temp_dir.h"

namespace tolvanic::testing {
namespace {

using std::chrono::seconds;

// Returns the result for the monitor in the evidence message, or null.
base::Json resultFor(const base::Json& report, const std::string& monitor) {
  for (const auto& result : report["monitors"]) {
    if (result["monitor"] == monitor) return result;
  }
  return nullptr;
}

std::string tasksWith(const std::string& monitors) {
  return R"({"monitors":{)" + monitors + "}}";
}

// Returns the fields of /proc/PID/stat after the command name: state first.
std::vector<std::string_view> statFields(const std::string& stat) {
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return {};
  return base::Split(std::string_view(stat).substr(close + 2), ' ');
}

// Returns the processes, zombies aside, in one of the process groups.
std::vector<pid_t> liveMembers(const std::set<pid_t>& groups) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    pid_t pid = static_cast<pid_t>(std::atoi(entry.path().filename().c_str()));
    if (pid <= 0) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto fields = statFields(stat);
    if (fields.size() < 3 || fields[0] == "Z") continue;
    if (groups.contains(static_cast<pid_t>(std::atoi(std::string(fields[2]).c_str())))) {
      found.push_back(pid);
    }
  }
  return found;
}

// The pattern of the incident: under a backtracking matcher it ran for minutes on one
// command line. Here it is a named error, and the other monitors of the cycle are judged.
TEST(AgentChecks, APatternThatWouldBacktrackIsAnErrorAndTheCycleGoesOn) {
  Installation agent;
  agent.WriteState("srv-1");
  const std::string port = agent.platform.url().substr(agent.platform.url().rfind(':') + 1);
  agent.platform.SetDefault(
      kTasksPath, {200, tasksWith(R"("bad":{"type":"process","name":"(.*)(.*)(.*)(.*)(.*)\\5\\4\\3\\2\\1x"},)"
                                  R"("tests":{"type":"process","name":"e2e_test"},)"
                                  R"("platform":{"type":"port","port":)" +
                                  port + "}")});
  Process run(agent.Options());
  ASSERT_TRUE(run.WaitForLine(kRunning, seconds(30))) << run.out() << run.err();
  // The first cycle comes a second after the loops start; far less than a backtracking scan.
  ASSERT_TRUE(agent.platform.WaitForRequests(kEvidencePath, 1, seconds(10))) << run.out();
  terminate(run);
  const base::Json report = body(agent.platform.Requests(kEvidencePath)[0]);
  const base::Json bad = resultFor(report, R"(process:(.*)(.*)(.*)(.*)(.*)\5\4\3\2\1x)");
  ASSERT_TRUE(bad.is_object()) << report.dump();
  EXPECT_EQ(bad["status"], "error");
  EXPECT_EQ(bad["error"],
            R"(invalid pattern "(.*)(.*)(.*)(.*)(.*)\\5\\4\\3\\2\\1x": invalid escape sequence: \5)");
  EXPECT_EQ(resultFor(report, "process:e2e_test")["status"], "ok") << report.dump();
  EXPECT_EQ(resultFor(report, "port:" + port)["status"], "ok") << report.dump();
}

// Returns whether this host lets a test make a PID namespace.
bool canMakePidNamespace() {
  RunOptions options;
  options.program = "/bin/true";
  options.wrapper = {"unshare", "-pf", "--mount-proc"};
  Process probe(options);
  RunResult result = probe.Wait(seconds(10));
  return result.exit_code == 0;
}

// As the first process of a container the agent is the parent of every orphan there: those
// processes are the container's own and count.
TEST(AgentChecks, AsTheFirstProcessOfAPidNamespaceItCountsTheOthers) {
  if (!canMakePidNamespace()) GTEST_SKIP() << "no PID namespace for this test";
  const std::string tag = base::Sprintf("tvq-sibling-%d", static_cast<int>(::getpid()));
  Installation agent;
  agent.WriteState("srv-1");
  agent.platform.SetDefault(
      kTasksPath, {200, tasksWith(R"("sibling":{"type":"process","name":"^)" + tag + R"( 600$"})")});
  // The sibling starts before the agent takes over the namespace's first process.
  Process run(agent.Options({"unshare", "-pf", "--mount-proc", "bash", "-c",
                             "(exec -a " + tag + " sleep 600 &); exec \"$@\"", "bash"}));
  ASSERT_TRUE(agent.platform.WaitForRequests(kEvidencePath, 1)) << run.out() << run.err();
  // The agent is the child of unshare, which waits for it.
  std::string children;
  std::ifstream(base::Sprintf("/proc/%d/task/%d/children", run.pid(), run.pid())) >> children;
  ASSERT_FALSE(children.empty());
  ::kill(std::stoi(children), SIGTERM);
  RunResult result = run.Wait(seconds(10));
  EXPECT_EQ(result.exit_code, 0) << result.err;

  const base::Json report = body(agent.platform.Requests(kEvidencePath)[0]);
  const base::Json sibling = resultFor(report, "process:^" + tag + " 600$");
  ASSERT_TRUE(sibling.is_object()) << report.dump();
  EXPECT_EQ(sibling["status"], "ok") << sibling.dump();
  EXPECT_EQ(sibling["value"], "1 running (min: 1)");
}

// A mount whose statfs and reads never return: the disk and log checks on it and the
// inventory's df each wait out their bound once, side by side, and the first cycle's evidence
// still leaves within seconds.
TEST(AgentChecks, AHungMountCostsTheFirstCycleSecondsOnly) {
  HungMount mount;
  if (!mount.ok()) GTEST_SKIP() << mount.why();
  const std::string dir = mount.Path("");
  const std::string root = dir.substr(0, dir.size() - 1);
  const std::string log = mount.Path("hang-read.log");
  Installation agent;
  agent.WriteState("srv-1");
  agent.platform.SetDefault(
      kTasksPath, {200, tasksWith(R"("data":{"type":"disk","mount":")" + root + R"("},)" +
                                  R"("app":{"type":"log","path":")" + log +
                                  R"(","pattern":"ERROR"})")});
  Process run(agent.Options());
  // The agent cannot end while a call of it is stuck in the kernel: the mount goes first.
  struct AbortFirst {
    HungMount& mount;
    ~AbortFirst() { mount.Abort(); }
  } abort_first{mount};
  ASSERT_TRUE(run.WaitForLine(kRunning, seconds(30))) << run.out() << run.err();
  ASSERT_TRUE(agent.platform.WaitForRequests(kEvidencePath, 1, seconds(10))) << run.out();
  mount.Abort();
  terminate(run);

  const base::Json report = body(agent.platform.Requests(kEvidencePath)[0]);
  EXPECT_TRUE(report.contains("discovery")) << report.dump();
  EXPECT_EQ(resultFor(report, "disk:" + root)["error"], "statfs timed out") << report.dump();
  EXPECT_EQ(resultFor(report, "log:" + log)["error"], "read " + log + ": timed out")
      << report.dump();
}

// A command still running when SIGTERM comes goes with the agent, its whole process group
// with it, also when no service manager is there to clean up.
TEST(AgentChecks, CommandsStillRunningDoNotOutliveTheAgent) {
  Installation agent;
  agent.WriteState("srv-1");
  const std::string groups_file = agent.Path("groups");
  // Each call notes its process group (it leads one) and waits on a child of its own.
  agent.stubs.Add("systemctl", "echo $$ >>" + groups_file + "\nsleep 600 &\nwait\n");
  agent.platform.SetDefault(kTasksPath,
                            {200, tasksWith(R"("web":{"type":"service","name":"nginx"})")});
  Process run(agent.Options());
  std::set<pid_t> groups;
  for (int i = 0; i < 3000 && groups.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(groups_file);
    for (pid_t pgid; in >> pgid;) groups.insert(pgid);
  }
  ASSERT_FALSE(groups.empty()) << run.out() << run.err();
  ASSERT_FALSE(liveMembers(groups).empty()) << "the command is running";

  terminate(run);
  auto give_up = std::chrono::steady_clock::now() + seconds(1);
  std::vector<pid_t> left = liveMembers(groups);
  while (!left.empty() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    left = liveMembers(groups);
  }
  EXPECT_TRUE(left.empty()) << left.size() << " processes outlived the agent";
}

}  // namespace
}  // namespace tolvanic::testing
