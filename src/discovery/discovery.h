// discovery: the host inventory (containers, active services, listening TCP ports, mounts)
// taken by four probes that each run one command, and its JSON form for the evidence message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace tolvanic::discovery {

// A probe's list is in one of three states, and the difference reaches the wire:
//   an empty vector    the command failed to start, exited non-zero or hit its deadline: []
//   std::nullopt       the command succeeded but no line of its output qualified:       null
//   rows               in the order of the output lines: an array of objects
// A successful probe never gives an empty vector.
template <class T>
using List = std::optional<std::vector<T>>;

struct DockerContainer {
  std::string Name;
  std::string Image;
  std::string Status;  // the engine's status text, like "Up 3 hours"
  std::string Ports;   // the engine's published-ports text, possibly empty
};

struct SystemdService {
  std::string Name;    // unit name without its ".service" suffix
  std::string Status;  // the unit's sub-state, like "running" or "exited"
};

struct ListeningPort {
  int64_t Port = 0;
  std::string Process;  // owning process, or "unknown" when not shown
};

struct DiskMount {
  std::string Mount;
  double TotalGB = 0;  // size in GiB (2^30 bytes), not rounded
  double UsedPct = 0;  // used space in percent as df prints it
};

struct Discovery {
  List<DockerContainer> Docker;
  List<SystemdService> Services;
  List<ListeningPort> Ports;
  List<DiskMount> Mounts;
};

// Runs the container, service, port and mount probes one after another on the calling
// thread, each command killed with SIGKILL after 5 s, and returns a new inventory. Never
// fails and prints nothing.
Discovery RunDiscovery();

// Writes the inventory as one JSON object with the keys docker, services, ports and mounts
// in this order, none omitted; the rows' keys likewise all written (name, image, status,
// ports; name, status; port, process; mount, total_gb, used_pct).
void WriteDiscovery(base::JsonWriter& writer, const Discovery& discovery);

}  // namespace tolvanic::discovery
