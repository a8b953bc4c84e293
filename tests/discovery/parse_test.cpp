/*
 * Feeds sample command output to the four parsers and compares the rows they return. Each test
 * fills a table of cases, and runCases passes every text through the parser under test. In all
 * four, input that yields no row gives nullopt, not an empty list. The comparison and print
 * overloads sit in the namespace of the row types, outside the unnamed one, because gtest's
 * templates find them through argument-dependent lookup.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "discovery/discovery_internal.h"

namespace tolvanic::discovery {

// Rows compare field by field; the doubles of these cases are exact.
bool operator==(const DockerContainer& a, const DockerContainer& b) {
  return a.Name == b.Name && a.Image == b.Image && a.Status == b.Status && a.Ports == b.Ports;
}
bool operator==(const SystemdService& a, const SystemdService& b) {
  return a.Name == b.Name && a.Status == b.Status;
}
bool operator==(const ListeningPort& a, const ListeningPort& b) {
  return a.Port == b.Port && a.Process == b.Process;
}
// TotalGB can be compared without a tolerance: 1000000 / 1048576 is 15625 / 16384, and a power of
// two as denominator makes the value exact in binary.
bool operator==(const DiskMount& a, const DiskMount& b) {
  return a.Mount == b.Mount && a.TotalGB == b.TotalGB && a.UsedPct == b.UsedPct;
}
// Without a PrintTo, gtest would show a mismatching row as raw bytes. The bars keep empty fields
// and stray blanks visible.
void PrintTo(const DockerContainer& c, std::ostream* os) {
  *os << "{" << c.Name << "|" << c.Image << "|" << c.Status << "|" << c.Ports << "}";
}
void PrintTo(const SystemdService& s, std::ostream* os) {
  *os << "{" << s.Name << "|" << s.Status << "}";
}
void PrintTo(const ListeningPort& p, std::ostream* os) {
  *os << "{" << p.Port << "|" << p.Process << "}";
}
void PrintTo(const DiskMount& m, std::ostream* os) {
  *os << "{" << m.Mount << "|" << m.TotalGB << "|" << m.UsedPct << "}";
}

namespace {

template <class T>
struct Case {
  std::string name;
  std::string output;
  List<T> want;
};

// T has to be named at the call, since a braced list of cases gives the compiler nothing to deduce
// it from; the parser's type is deduced.
template <class T, class Parse>
void runCases(const std::vector<Case<T>>& cases, Parse parse) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse(c.output), c.want);
  }
}

TEST(ParseDocker, OneRowPerLineOfFourTabSeparatedPieces) {
  const DockerContainer web{"web", "nginx:1.25", "Up 3 hours", "0.0.0.0:80->80/tcp"};
  const DockerContainer db{"db", "postgres:16", "Up 2 days", ""};
  // A row needs four pieces between tabs. "db", "postgres:16" and "Up 2 days" followed by a tab
  // make four, the last one empty, while "a\tb\tc" makes only three. The closing tab therefore
  // matters: trimming lines before splitting would lose containers without ports.
  runCases<DockerContainer>(
      {
          {"engine running, no container", "", std::nullopt},
          {"empty ports in the middle",
           "web\tnginx:1.25\tUp 3 hours\t0.0.0.0:80->80/tcp\ndb\tpostgres:16\tUp 2 days\t\n"
           "web\tnginx:1.25\tUp 3 hours\t0.0.0.0:80->80/tcp\n",
           std::vector{web, db, web}},
          {"empty ports on the last line",
           "web\tnginx:1.25\tUp 3 hours\t0.0.0.0:80->80/tcp\ndb\tpostgres:16\tUp 2 days\t\n\n",
           std::vector{web, db}},
          {"the only line has empty ports", "db\tpostgres:16\tUp 2 days\t\n", std::vector{db}},
          {"pieces are not trimmed and extra pieces are ignored",
           "x\ty\tz\tw\n a \tb\t\tp\textra\n",
           std::vector<DockerContainer>{{"x", "y", "z", "w"}, {" a ", "b", "", "p"}}},
          {"three pieces", "a\tb\tc\n", std::nullopt},
          {"a message is no row", "Cannot connect to the Docker daemon. Is it running?\n",
           std::nullopt},
      },
      parseDocker);
}

TEST(ParseServices, NameWithoutSuffixAndTheSubState) {
  // Fields are split at runs of blanks; the first is the name and the fourth the status, so
  // "service a b c" gives "service" and "c". Text after the fourth field is ignored, and a line
  // with three fields gives no row.
  runCases<SystemdService>(
      {
          {"systemctl listing",
           "cron.service   loaded active running Regular background program processing daemon\n"
           "systemd-remount-fs.service loaded active exited Remount Root and Kernel File "
           "Systems\n\n\n",
           std::vector<SystemdService>{{"cron", "running"}, {"systemd-remount-fs", "exited"}}},
          {"a unit named exactly .service", ".service loaded active running x\n",
           std::vector<SystemdService>{{"", "running"}}},
          {"other suffixes stay", "ssh.socket loaded active listening x\nservice a b c\n",
           std::vector<SystemdService>{{"ssh.socket", "listening"}, {"service", "c"}}},
          {"the suffix is removed once", "a.service.service loaded active running\n",
           std::vector<SystemdService>{{"a.service", "running"}}},
          {"three fields", "cron.service loaded active\n", std::nullopt},
          {"nothing active", "  \n", std::nullopt},
      },
      parseServices);
}

TEST(ParsePorts, OnlyAnyAddressAndWildcardSockets) {
  // The header goes because it does not look like a matching socket, not because it comes first:
  // the last case has no header, and its only line is kept.
  const std::string header = "State  Recv-Q Send-Q Local Address:Port  Peer Address:Port Process\n";
  runCases<ListeningPort>(
      {
          {"ss listing",
           header + "LISTEN 0  128   0.0.0.0:22   0.0.0.0:*  "
                    "users:((\"sshd\",pid=812,fd=3),(\"systemd\",pid=1,fd=40))\n"
                    "LISTEN 0  511         *:80         *:*  users:((\"apache2\",pid=9,fd=4))\n"
                    "LISTEN 0  4096  127.0.0.1:631  0.0.0.0:*  users:((\"cupsd\",pid=5,fd=7))\n"
                    "LISTEN 0  128      [::]:22      [::]:*  users:((\"sshd\",pid=812,fd=4))\n"
                    "LISTEN 0  128   0.0.0.0:2024  0.0.0.0:*   \n"
                    "LISTEN 0  128   0.0.0.0:22   0.0.0.0:*  users:((\"sshd\",pid=812,fd=3))\n",
           std::vector<ListeningPort>{
               {22, "sshd"}, {80, "apache2"}, {2024, "unknown"}, {22, "sshd"}}},
          {"header only", header, std::nullopt},
          {"digits beyond 64 bits give 0", "LISTEN 0 1 0.0.0.0:99999999999999999999 0.0.0.0:*",
           std::vector<ListeningPort>{{0, "unknown"}}},
      },
      parsePorts);
}

TEST(ParseMounts, BlocksToGiBAndPercent) {
  // Unlike the ss header, this line is dropped by position, whatever it holds, so every sample
  // that expects rows has to start with it.
  const std::string header = "Mounted on        1K-blocks     Used Use%\n";
  // The size is divided by 1048576 to turn 1K blocks into GiB, and one % sign is removed from the
  // fourth field. Text that is no number counts as 0 but keeps its row: "-" gives 0, and "5%%"
  // still holds a % after the removal, so it gives 0 too. For "/mnt/my disk" the size field is
  // "disk", hence 0, and the percentage comes from the used column, hence 1.
  runCases<DiskMount>(
      {
          {"df listing",
           header + "/                 1000000   470000  47%\n"
                    "/proc/fs          -         -       -\n"
                    "/mnt/my disk      2097152   1       1%\n  \n",
           std::vector<DiskMount>{{"/", 0.95367431640625, 47},
                                  {"/proc/fs", 0, 0},
                                  // a blank in the mount point shifts the fields
                                  {"/mnt/my", 0, 1}}},
          {"the first line is dropped even when it holds data", "/ 1000000 470000 47%\n",
           std::nullopt},
          {"no number is read from nan, inf or a second %", header + "/a nan 1 inf%\n/b 1 1 5%%\n",
           std::vector<DiskMount>{{"/a", 0, 0}, {"/b", 1.0 / 1048576, 0}}},
          {"three fields", header + "/ 1000000 47%\n", std::nullopt},
      },
      parseMounts);
}

}  // namespace
}  // namespace tolvanic::discovery
