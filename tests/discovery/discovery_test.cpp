/*
 * Runs the host inventory against stub programs on PATH, then checks the JSON it is written as,
 * and last tries the parsers on what the real ss and df print. The stubs stand in for sudo,
 * systemctl, ss and df and record their arguments, so a test can check both the calls made and the
 * rows that come out. A PathStubs object changes PATH for the whole process until its destructor
 * runs, so it has to outlive the probes it serves.
 */
#include "discovery/discovery.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/json.h"
#include "discovery/discovery_internal.h"
#include "support/path_stubs.h"
#include "support/status.h"
#include "support/temp_dir.h"

namespace tolvanic::discovery {
namespace {

using namespace std::chrono_literals;
using testing::PathStubs;
using Argv = std::vector<std::string>;

// Goes through the real writer, so comparisons also cover key order and the difference between
// null and []. A writer error becomes text, which then shows up in the failed comparison.
std::string json(const Discovery& d) {
  base::JsonWriter w;
  WriteDiscovery(w, d);
  auto text = w.Finish();
  return text ? *text : "error: " + text.error().message();
}

TEST(RunDiscovery, RunsTheFourProbesInOrderWithTheirArguments) {
  PathStubs stubs;
  std::string order = stubs.dir() + "/order";
  // Each stub appends its name to one shared file, because the calls recorded per stub cannot show
  // the order between programs. The output passes through printf '%s' inside single quotes, so
  // tabs and newlines arrive unchanged, but it must not contain a single quote itself.
  auto add = [&](const std::string& name, const std::string& output, int status) {
    stubs.Add(name, "echo " + name + " >> '" + order + "'\nprintf '%s' '" + output + "'\nexit " +
                        std::to_string(status));
  };
  stubs.AddPrinting("docker", "", 0);  // sudo runs the container probe only where it exists
  add("sudo", "web\tnginx\tUp 3 hours\t\ndb\tpg\tUp 2 days\t\n", 0);
  add("systemctl", "cron.service loaded active running Regular daemon\n", 0);
  add("ss", "State Recv-Q Send-Q Local Address:Port Peer Address:Port Process\n", 0);
  add("df", "Mounted on 1K-blocks Used Use%\n/ 1000000 470000 47%\n/bad 1 1 1%\n", 1);

  Discovery d = RunDiscovery();
  // The last two lists differ on purpose: ss succeeds but prints only a header, which gives null,
  // while df prints a good row for / but exits 1, so its output is dropped and the list is [].
  EXPECT_EQ(json(d),
            R"({"docker":[{"name":"web","image":"nginx","status":"Up 3 hours","ports":""},)"
            R"({"name":"db","image":"pg","status":"Up 2 days","ports":""}],)"
            R"("services":[{"name":"cron","status":"running"}],"ports":null,"mounts":[]})");
  EXPECT_EQ(testing::ReadFile(order), "sudo\nsystemctl\nss\ndf\n");
  // The recorded arguments leave out the program name, and the single entry also proves that the
  // program ran once. With -n, sudo fails instead of waiting for a password.
  EXPECT_EQ(stubs.Calls("sudo"),
            (std::vector<Argv>{{"-n", "docker", "ps", "--format",
                                "{{.Names}}\t{{.Image}}\t{{.Status}}\t{{.Ports}}"}}));
  EXPECT_EQ(stubs.Calls("systemctl"),
            (std::vector<Argv>{{"list-units", "--type=service", "--state=active", "--no-pager",
                                "--plain", "--no-legend"}}));
  EXPECT_EQ(stubs.Calls("ss"), (std::vector<Argv>{{"-tlnp"}}));
  EXPECT_EQ(stubs.Calls("df"), (std::vector<Argv>{{"--output=target,size,used,pcent", "-x", "tmpfs",
                                                   "-x", "devtmpfs", "-x", "overlay"}}));
}

TEST(DockerInstalled, LooksInPathAndInSudosDirectories) {
  PathStubs stubs;
  testing::TempDir sbin;
  // Only the stubs' directory, restored by the stubs' destructor.
  ::setenv("PATH", (stubs.dir() + "/bin").c_str(), 1);
  // With PATH narrowed, only the directories passed in could still hold docker; one that does not
  // exist is passed over.
  EXPECT_FALSE(dockerInstalled({sbin.path(), "/nonexistent"}));
  sbin.WriteFile("docker", "");
  EXPECT_FALSE(dockerInstalled({sbin.path()})) << "not executable";
  ::chmod((sbin.path() + "/docker").c_str(), 0755);
  EXPECT_TRUE(dockerInstalled({sbin.path()}));
  stubs.AddPrinting("docker", "", 0);
  // With no extra directories, the stub is found through PATH alone.
  EXPECT_TRUE(dockerInstalled({}));
}

TEST(RunDiscovery, StartsNoContainerProbeWhereDockerIsMissing) {
  // The default directories are outside the stubs' control, so a docker found there would start
  // the very probe this test expects not to run.
  if (dockerInstalled()) GTEST_SKIP() << "docker is installed on this host";
  PathStubs stubs;
  stubs.Add("sudo", "echo 'sudo: docker: command not found' >&2; exit 1");
  Discovery d = RunDiscovery();
  EXPECT_TRUE(stubs.Calls("sudo").empty());
  ASSERT_TRUE(d.Docker.has_value());  // the same [] the failing probe gave
  EXPECT_TRUE(d.Docker->empty());
}

TEST(RunProbe, GivesTheOutputOnlyWhenTheCommandSucceeded) {
  PathStubs stubs;
  stubs.Add("ok", "echo out; echo err >&2; echo more");
  stubs.Add("refused", "echo 'sudo: a password is required' >&2; exit 1");
  // exec turns the shell into sleep itself, so no separate child is left holding the output pipe
  // after the kill. The text printed before the deadline must not be returned.
  stubs.Add("hangs", "echo partial; exec sleep 30");
  struct Case {
    std::string name;
    Argv argv;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"success, both streams in write order", {"ok"}, "out\nerr\nmore\n"},
      {"non-zero exit", {"refused"}, std::nullopt},
      {"not on the search path", {"tolvanic-no-such-program"}, std::nullopt},
      {"killed at the deadline", {"hangs"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(runProbe(c.argv, 300ms), c.want);
  }
}

TEST(WriteDiscovery, WritesEveryKeyAndTheThreeListStates) {
  // Three states in one value: Docker is set but empty and gives [], Services stays unset and
  // gives null, and the other two hold rows.
  Discovery d;
  d.Docker = std::vector<DockerContainer>{};
  d.Ports = std::vector<ListeningPort>{{22, "sshd"}, {80, "unknown"}};
  d.Mounts = std::vector<DiskMount>{{"/", 0.95367431640625, 47}, {"/data", 2.5, 0}};
  EXPECT_EQ(json(d), R"({"docker":[],"services":null,)"
                     R"("ports":[{"port":22,"process":"sshd"},{"port":80,"process":"unknown"}],)"
                     R"("mounts":[{"mount":"/","total_gb":0.95367431640625,"used_pct":47},)"
                     R"({"mount":"/data","total_gb":2.5,"used_pct":0}]})");
  EXPECT_EQ(json(Discovery{}), R"({"docker":null,"services":null,"ports":null,"mounts":null})");
}

// The parsers must accept what this machine's own ss and df print.
TEST(RealCommands, ParseTheOutputOfThisMachinesSsAndDf) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The listener must be bound to any address, since parsePorts leaves out loopback sockets. The
  // port stays 0 from the initializer, so the kernel picks a free one.
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  // Reads back the port the kernel chose, to look for it in the listing.
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int64_t our_port = ntohs(addr.sin_port);

  // The socket has to stay open until ss has finished, or its row would be missing.
  auto ss = runProbe(kPortsArgv, 5s);
  ::close(fd);
  ASSERT_TRUE(ss.has_value()) << "ss -tlnp failed";
  List<ListeningPort> ports = parsePorts(*ss);
  ASSERT_TRUE(ports.has_value()) << *ss;
  bool found = false;
  for (const auto& p : *ports) {
    EXPECT_GT(p.Port, 0);
    EXPECT_LE(p.Port, 65535);
    // A row without a process column is given the name "unknown", so this holds even where ss may
    // not see the owner.
    EXPECT_FALSE(p.Process.empty());
    found = found || p.Port == our_port;
  }
  EXPECT_TRUE(found) << "port " << our_port << " not listed in:\n" << *ss;

  auto df = runProbe(kMountsArgv, 5s);
  // df exits non-zero when it cannot read some mount, even if it printed the others, and runProbe
  // then returns nothing.
  if (!df) GTEST_SKIP() << "df exited non-zero on this machine";
  List<DiskMount> mounts = parseMounts(*df);
  ASSERT_TRUE(mounts.has_value()) << *df;
  for (const auto& m : *mounts) {
    EXPECT_EQ(m.Mount.front(), '/') << *df;
    EXPECT_GT(m.TotalGB, 0) << *df;
    EXPECT_GE(m.UsedPct, 0) << *df;
    EXPECT_LE(m.UsedPct, 100) << *df;
  }
}

}  // namespace
}  // namespace tolvanic::discovery
