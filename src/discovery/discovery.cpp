/*
 * Takes the host inventory by running its commands in turn and writes the result as JSON. Each
 * command's output goes through one shared step to a parser that picks out rows by column position
 * or pattern, so argument lists and parsers have to change together. Probes don't depend on each
 * other: a failed one leaves its own list empty and the next still runs. The list states set there
 * reach the writer unchanged, which tells them apart.
 */
#include "discovery/discovery.h"

#include <unistd.h>

#include <chrono>
#include <functional>

#include "discovery/discovery_internal.h"
#include "sys/runner.h"

namespace tolvanic::discovery {
namespace {

constexpr std::chrono::seconds kProbeTimeout{5};

template <class T>
List<T> probe(const std::vector<std::string>& argv,
              const std::function<List<T>(std::string_view)>& parse) {
  std::optional<std::string> output = runProbe(argv, kProbeTimeout);
  // A failed command gives a present but empty list, written as []; nullopt is left to the parser
  // for output without a usable row, written as null.
  if (!output) return std::vector<T>{};
  return parse(*output);
}

template <class T, class WriteRow>
void writeList(base::JsonWriter& w, const List<T>& list, WriteRow write_row) {
  if (!list) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const T& row : *list) {
    w.BeginObject();
    write_row(row);
    w.EndObject();
  }
  w.EndArray();
}

}  // namespace

// -n makes sudo fail at once instead of asking for a password. The four TAB-separated columns are
// read by position in parseDocker.
const std::vector<std::string> kDockerArgv = {
    "sudo", "-n", "docker", "ps", "--format", "{{.Names}}\t{{.Image}}\t{{.Status}}\t{{.Ports}}"};
const std::vector<std::string> kServicesArgv = {"systemctl",      "list-units", "--type=service",
                                                "--state=active", "--no-pager", "--plain",
                                                "--no-legend"};
const std::vector<std::string> kSudoSecurePath = {
    "/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin", "/snap/bin"};
const std::vector<std::string> kPortsArgv = {"ss", "-tlnp"};
// parseMounts reads columns 0, 1 and 3 (target, size, pcent); used is requested but skipped, and
// dropping it would shift pcent.
const std::vector<std::string> kMountsArgv = {
    "df", "--output=target,size,used,pcent", "-x", "tmpfs", "-x", "devtmpfs", "-x", "overlay"};

std::optional<std::string> runProbe(const std::vector<std::string>& argv,
                                    std::chrono::milliseconds timeout) {
  sys::Command command;
  command.argv = argv;
  command.timeout = timeout;
  sys::CommandResult result = sys::RunCommand(command);
  if (!result.Ok()) return std::nullopt;
  return std::move(result.output);
}

bool dockerInstalled(const std::vector<std::string>& sudo_dirs) {
  if (sys::LookPath("docker")) return true;
  // sudo may search other directories than this process's PATH, so docker in /snap/bin can be
  // found here though LookPath missed it.
  for (const std::string& dir : sudo_dirs) {
    if (::access((dir + "/docker").c_str(), X_OK) == 0) return true;
  }
  return false;
}

Discovery RunDiscovery() {
  Discovery d;
  // sudo starts, and fails, wherever docker is missing: looking first spares that process
  // start on every inventory of such a host and gives the same empty list.
  d.Docker = dockerInstalled() ? probe<DockerContainer>(kDockerArgv, parseDocker)
                               : std::vector<DockerContainer>{};
  d.Services = probe<SystemdService>(kServicesArgv, parseServices);
  d.Ports = probe<ListeningPort>(kPortsArgv, parsePorts);
  d.Mounts = probe<DiskMount>(kMountsArgv, parseMounts);
  return d;
}

void WriteDiscovery(base::JsonWriter& w, const Discovery& d) {
  w.BeginObject();
  w.Key("docker");
  writeList(w, d.Docker, [&](const DockerContainer& c) {
    w.Member("name", c.Name);
    w.Member("image", c.Image);
    w.Member("status", c.Status);
    w.Member("ports", c.Ports);
  });
  w.Key("services");
  writeList(w, d.Services, [&](const SystemdService& s) {
    w.Member("name", s.Name);
    w.Member("status", s.Status);
  });
  w.Key("ports");
  writeList(w, d.Ports, [&](const ListeningPort& p) {
    w.Member("port", p.Port);
    w.Member("process", p.Process);
  });
  w.Key("mounts");
  writeList(w, d.Mounts, [&](const DiskMount& m) {
    w.Member("mount", m.Mount);
    w.Member("total_gb", m.TotalGB);
    w.Member("used_pct", m.UsedPct);
  });
  w.EndObject();
}

}  // namespace tolvanic::discovery
