// The root file system lookup on a host tree the input shapes: the first part is
// /proc/mounts, the second the target of a /dev/disk/by-uuid link. The device found is
// resolved and looked up in by-uuid; resolution never leaves the host tree.
#include <unistd.h>

#include <filesystem>

#include "fingerprint/rootfs_internal.h"
#include "fuzz_support.h"

namespace {

const tolvanic::sys::HostRoot& hostTree() {
  static const tolvanic::sys::HostRoot root = [] {
    const std::string& dir = tolvanic::fuzz::ScratchDir();
    std::filesystem::create_directories(dir + "/proc");
    std::filesystem::create_directories(dir + "/dev/disk/by-uuid");
    return tolvanic::sys::HostRoot(dir);
  }();
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tolvanic::fuzz::Check;
  namespace fp = tolvanic::fingerprint;
  const auto& root = hostTree();
  auto parts = tolvanic::fuzz::SplitAtNul(tolvanic::fuzz::AsText(data, size));
  tolvanic::fuzz::WriteScratchFile(root.Path("/proc/mounts"), parts[0]);
  std::string link = root.Path("/dev/disk/by-uuid/0fa1-uuid");
  ::unlink(link.c_str());
  if (parts.size() > 1 && !parts[1].empty() && parts[1].size() < 4096) {
    Check(::symlink(parts[1].c_str(), link.c_str()) == 0, "symlink");
  }
  auto device = fp::rootDevice(root);
  if (!device || !device->starts_with("/")) return 0;
  auto resolved = fp::evalSymlinks(root, *device);
  if (!resolved) return 0;
  Check(resolved->starts_with("/"), "a resolved path is not a host path");
  (void)fp::lookupUUIDFromByUUID(root, *resolved);
  return 0;
}
