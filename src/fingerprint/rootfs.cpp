/*
 * Finds the UUID of the file system mounted at /. The mount table gives a device text, symlink
 * resolution turns it into a device path, and that path is matched against the resolved links in
 * the by-uuid directory; blkid is asked when this yields nothing. File reads and link steps go
 * through the HostRoot, while the paths passed between steps and compared stay as the host names
 * them, without the root's prefix.
 */
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <memory>
#include <vector>

#include "base/file.h"
#include "base/text.h"
#include "fingerprint/rootfs_internal.h"
#include "sys/runner.h"

namespace tolvanic::fingerprint {
namespace {

constexpr std::string_view kByUUID = "/dev/disk/by-uuid";
// The longest /proc/mounts line read; a longer one ends the reading with an error.
constexpr size_t kMaxMountsLine = 65535;
// Links followed while resolving one path before giving up on a loop.
constexpr int kMaxLinks = 255;
// blkid probes the device itself; a hung disk must not hold the start-up forever.
constexpr std::chrono::seconds kBlkidTimeout{10};

base::Result<std::string> readLink(const std::string& path) {
  std::string target(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return base::Fail(base::PathError("readlink", path, errno));
    // readlink cuts a long target without an error, so a completely filled buffer may hold only
    // part of it: double the size and read again, 256 to 512 and so on.
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(n);
      return target;
    }
    target.resize(target.size() * 2);
  }
}

// Pushes the elements of the path in front of the ones still to visit, in order.
void pushFront(std::deque<std::string>& todo, std::string_view path) {
  std::vector<std::string_view> parts = base::Split(path, '/');
  // Going backwards keeps the order: with c waiting, a/b pushes b, then a, and leaves a, b, c.
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (!it->empty() && *it != ".") todo.emplace_front(*it);
  }
}

std::string joinHostPath(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) out += "/" + part;
  return out.empty() ? "/" : out;
}

base::Result<std::vector<std::string>> sortedNames(const std::string& dir_path) {
  base::UniqueDir dir(::opendir(dir_path.c_str()));
  if (!dir) return base::Fail(base::PathError("open", dir_path, errno));
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir.get())) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  // readdir promises no order; sorting makes the choice repeatable when two links lead to one
  // device.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

base::Result<std::string> rootDevice(const sys::HostRoot& root) {
  std::string path = root.Path("/proc/mounts");
  auto text = base::ReadFile(path);
  if (!text) return base::Fail(text.error());
  std::string_view rest = *text;
  std::string device;
  bool found = false;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.size() > kMaxMountsLine) {
      return base::Fail("read " + path + ": line longer than 65535 bytes");
    }
    std::vector<std::string_view> fields = base::Fields(line);
    if (fields.size() >= 2 && fields[1] == "/") {
      // No break here: a later mount on / covers an earlier one, so rootfs followed by /dev/sda1
      // gives /dev/sda1.
      device = fields[0];
      found = true;
    }
  }
  if (!found) return base::Fail("root mount not found in /proc/mounts");
  return device;
}

base::Result<std::string> evalSymlinks(const sys::HostRoot& root, std::string_view path) {
  if (!base::HasPrefix(path, "/")) {
    return base::Fail("resolve " + std::string(path) + ": not an absolute path");
  }
  std::deque<std::string> todo;
  pushFront(todo, path);
  std::vector<std::string> done;
  int links = 0;
  while (!todo.empty()) {
    std::string part = std::move(todo.front());
    todo.pop_front();
    if (part == "..") {
      // Links before this point are resolved, so dropping the last element reaches the true
      // parent; at the top, .. stays at /.
      if (!done.empty()) done.pop_back();
      continue;
    }
    done.push_back(std::move(part));
    std::string host_path = joinHostPath(done);
    std::string real_path = root.Path(host_path);
    struct stat st;
    if (::lstat(real_path.c_str(), &st) != 0) {
      return base::Fail(base::PathError("lstat", host_path, errno));
    }
    if (!S_ISLNK(st.st_mode)) continue;
    if (++links > kMaxLinks) return base::Fail("resolve " + std::string(path) + ": too many links");
    auto target = readLink(real_path);
    if (!target) return base::Fail(target.error());
    // A relative target starts from the link's directory, so the link's own name goes: /dev/root
    // pointing to sda1 leaves dev, then visits sda1. An absolute target starts again from the top.
    done.pop_back();
    if (base::HasPrefix(*target, "/")) done.clear();
    pushFront(todo, *target);
  }
  return joinHostPath(done);
}

base::Result<std::string> lookupUUIDFromByUUID(const sys::HostRoot& root,
                                               const std::string& device) {
  auto names = sortedNames(root.Path(kByUUID));
  if (!names) return base::Fail(names.error());
  for (const auto& name : *names) {
    std::string entry = base::JoinPath(kByUUID, name);
    auto target = readLink(root.Path(entry));
    if (!target) continue;
    std::string path = base::HasPrefix(*target, "/") ? *target : base::JoinPath(kByUUID, *target);
    auto resolved = evalSymlinks(root, path);
    // A link whose device node is absent under the root fails to resolve; its unresolved path is
    // compared instead.
    if ((resolved ? *resolved : path) == device) return name;
  }
  return base::Fail("device not found in /dev/disk/by-uuid");
}

base::Result<std::string> lookupUUIDViaBlkid(const std::string& device) {
  auto blkid = sys::LookPath("blkid");
  if (!blkid) return base::Fail(blkid.error());
  // A device text that is no absolute path (overlay, rootfs) names no block device, and one
  // starting with "-" would be read as an option.
  if (!base::HasPrefix(device, "/")) return base::Fail("blkid: not a device path: " + device);
  sys::Command command;
  command.argv = {*blkid, "-s", "UUID", "-o", "value", device};
  // Warnings on stderr would otherwise be mixed into the UUID.
  command.stdout_only = true;
  command.timeout = kBlkidTimeout;
  sys::CommandResult result = sys::RunCommand(command);
  if (!result.Ok()) return base::Fail(result.ErrorText());
  return std::string(base::TrimSpace(result.output));
}

base::Result<std::string> readRootFSUUID(const sys::HostRoot& root) {
  auto device = rootDevice(root);
  if (!device) return base::Fail(device.error());
  auto resolved = evalSymlinks(root, *device);
  // A text such as overlay fails to resolve and is kept as it is; neither lookup then finds a UUID
  // and the last error is returned.
  std::string path = resolved ? *resolved : *device;
  if (auto uuid = lookupUUIDFromByUUID(root, path); uuid && !uuid->empty()) return *uuid;
  if (auto uuid = lookupUUIDViaBlkid(path); uuid && !uuid->empty()) return *uuid;
  return base::Fail("root fs uuid not resolvable");
}

}  // namespace tolvanic::fingerprint
