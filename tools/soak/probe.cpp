/*
 * Measures a running process from outside by reading Linux's /proc. SampleProcess reads the status
 * text first, then matches the links in /proc/PID/fd to the TCP table by socket inode, and last
 * walks a parent map built from a scan of the pids. These reads follow one another while processes
 * come and go, so a sample is not one atomic snapshot. No state is kept between calls.
 */
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "base/file.h"
#include "base/number.h"
#include "base/text.h"
#include "soak/soak.h"

namespace tolvanic::soak {
namespace {

// Returns the number after "NAME:" at the start of a line of `text`.
std::optional<int64_t> fieldOf(std::string_view text, std::string_view name) {
  for (std::string_view line : base::Split(text, '\n')) {
    // The colon must follow the name at once, so a longer field name with the same beginning is
    // passed over. "VmRSS: 1234 kB" gives 1234.
    if (!line.starts_with(name) || line.substr(name.size(), 1) != ":") continue;
    std::string_view value = base::TrimSpace(line.substr(name.size() + 1));
    if (value.ends_with(" kB")) value.remove_suffix(3);
    return base::ParseDecimal<int64_t>(value);
  }
  return std::nullopt;
}

// Returns the pids under /proc.
std::vector<pid_t> allPids() {
  std::vector<pid_t> pids;
  base::UniqueDir proc(::opendir("/proc"));
  if (!proc) return pids;
  while (const dirent* entry = ::readdir(proc.get())) {
    if (auto pid = base::ParseDecimal<pid_t>(entry->d_name)) pids.push_back(*pid);
  }
  return pids;
}

std::map<pid_t, pid_t> parents() {
  std::map<pid_t, pid_t> out;
  for (pid_t pid : allPids()) {
    auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) continue;  // ended meanwhile
    if (auto parent = ParseParent(*stat)) out[pid] = *parent;
  }
  return out;
}

// Returns "A:P -> B:Q STATE" for each socket inode of /proc/PID/net/tcp (IPv4 loopback is all
// the soak uses).
std::map<std::string, std::string> tcpSockets(pid_t pid) {
  // Indexed by the table's hex state: 01 is ESTABLISHED and 0A, ten, is LISTEN. The numbering
  // starts at 1, so slot 0 is a filler.
  static constexpr const char* kStates[] = {"?",          "ESTABLISHED", "SYN_SENT",  "SYN_RECV",
                                            "FIN_WAIT1",  "FIN_WAIT2",   "TIME_WAIT", "CLOSE",
                                            "CLOSE_WAIT", "LAST_ACK",    "LISTEN",    "CLOSING"};
  auto endpoint = [](std::string_view hex) {
    // "0100007F:1F90": the address in host byte order (little-endian here), then the port.
    const auto addr = std::stoul(std::string(hex.substr(0, 8)), nullptr, 16);
    const auto port = std::stoul(std::string(hex.substr(9)), nullptr, 16);
    // The low byte comes first: 0100007F gives 127, 0, 0 and 1, and 1F90 is port 8080.
    return base::Sprintf("%lu.%lu.%lu.%lu:%lu", addr & 0xff, (addr >> 8) & 0xff,
                         (addr >> 16) & 0xff, addr >> 24, port);
  };
  std::map<std::string, std::string> out;
  auto table = base::ReadFile("/proc/" + std::to_string(pid) + "/net/tcp");
  if (!table) return out;
  for (std::string_view line : base::Split(*table, '\n')) {
    const auto f = base::Fields(line);
    // An endpoint has 8 + 1 + 4 = 13 characters. The header's "local_address" has 13 too, so it is
    // the check on f[2] that keeps the header row from stoul, which throws on text that is not
    // hex.
    if (f.size() < 10 || f[1].size() != 13 || f[2].size() != 13) continue;
    const auto state = std::stoul(std::string(f[3]), nullptr, 16);
    // The key is spelled like a socket's link target in /proc/PID/fd, so Descriptors can look it
    // up as is. The table covers the whole network namespace; other processes' sockets just find
    // no match.
    out["socket:[" + std::string(f[9]) + "]"] = "tcp " + endpoint(f[1]) + " -> " + endpoint(f[2]) +
                                                " " +
                                                (state < std::size(kStates) ? kStates[state] : "?");
  }
  return out;
}

}  // namespace

std::vector<std::string> Descriptors(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  const auto sockets = tcpSockets(pid);
  std::vector<std::string> out;
  base::UniqueDir handle(::opendir(dir.c_str()));
  if (!handle) return out;
  while (const dirent* entry = ::readdir(handle.get())) {
    if (entry->d_name[0] == '.') continue;
    char target[4096] = {};
    const ssize_t n = ::readlink((dir + "/" + entry->d_name).c_str(), target, sizeof(target) - 1);
    std::string what = n > 0 ? std::string(target, static_cast<size_t>(n)) : "?";
    if (auto tcp = sockets.find(what); tcp != sockets.end()) what = tcp->second;
    out.push_back(std::string(entry->d_name) + " -> " + what);
  }
  // Text order, not numeric: "10 -> ..." comes before "2 -> ...".
  std::ranges::sort(out);
  return out;
}

base::Status ParseStatus(std::string_view text, Sample& sample) {
  struct Field {
    const char* name;
    int64_t& out;
  } fields[] = {{"VmRSS", sample.RssKb}, {"VmHWM", sample.HwmKb}, {"Threads", sample.Threads}};
  // Fields are stored as they are found, so a failure on a later one leaves the earlier ones
  // already changed in `sample`.
  for (Field& field : fields) {
    auto value = fieldOf(text, field.name);
    if (!value) return base::Fail(std::string("no ") + field.name + " in the status");
    field.out = *value;
  }
  return {};
}

std::optional<pid_t> ParseParent(std::string_view stat) {
  // "PID (COMM) STATE PPID ...": COMM may hold spaces and parentheses, so read after the last ')'.
  const size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  // For "7 (a) b) S 1" the rest is " S 1": the state is field 0 and the parent, 1, is field 1.
  const auto fields = base::Fields(stat.substr(close + 1));
  if (fields.size() < 2) return std::nullopt;
  return base::ParseDecimal<pid_t>(fields[1]);
}

base::Result<Sample> SampleProcess(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  auto status = base::ReadFile(dir + "/status");
  if (!status) return base::Fail(status.error());
  Sample sample;
  // An ended process not yet reaped still has a status, but without the Vm lines, so it fails
  // here.
  if (auto parsed = ParseStatus(*status, sample); !parsed) return base::Fail(parsed.error());
  for (const std::string& fd : Descriptors(pid)) {
    ++(fd.ends_with(" ESTABLISHED") ? sample.Connections : sample.Fds);
  }
  const auto links = parents();
  for (const auto& [child, parent] : links) {
    // Walk up from each process; the hop bound ends a loop that pid reuse could make.
    pid_t up = parent;
    // Counts descendants at any depth: for pid 50, a process 70 with parent 60 goes 60, then 50,
    // and counts once. The walk starts at the parent, so `pid` does not count itself.
    for (int hops = 0; hops < 4096 && up > 1; ++hops) {
      if (up == pid) {
        ++sample.Children;
        break;
      }
      auto next = links.find(up);
      if (next == links.end()) break;
      up = next->second;
    }
  }
  return sample;
}

std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> children;
  for (const auto& [child, parent] : parents()) {
    if (parent == pid) children.push_back(child);
  }
  return children;
}

}  // namespace tolvanic::soak
