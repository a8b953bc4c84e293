// fingerprint internals shared with the tests: the UUID of the file system mounted at /, and
// the steps that find it. Host paths are read under the root; paths passed in and returned
// are host paths ("/dev/sda1").
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "sys/host_root.h"

namespace tolvanic::fingerprint {

// Returns the UUID of the root file system: the root device with its links resolved, looked
// up in /dev/disk/by-uuid, else asked of blkid; fails with "root fs uuid not resolvable".
[[nodiscard]] base::Result<std::string> readRootFSUUID(const sys::HostRoot& root);

// Returns the device of the last "/" line of /proc/mounts. Fails with the read error, for a
// line longer than 65535 bytes, or with "root mount not found in /proc/mounts".
[[nodiscard]] base::Result<std::string> rootDevice(const sys::HostRoot& root);

// Returns the absolute host path with every symbolic link resolved inside the root (an
// absolute link target starts again at the root), cleaned. Fails for a relative path, a
// missing element or a loop of links.
[[nodiscard]] base::Result<std::string> evalSymlinks(const sys::HostRoot& root,
                                                     std::string_view path);

// Returns the name of the first /dev/disk/by-uuid entry, in name order, whose link leads to
// exactly the device path; fails with the listing error or "device not found in
// /dev/disk/by-uuid".
[[nodiscard]] base::Result<std::string> lookupUUIDFromByUUID(const sys::HostRoot& root,
                                                             const std::string& device);

// Returns the trimmed standard output of "blkid -s UUID -o value DEVICE" (blkid found in
// PATH), or the lookup, start or exit error. Only absolute device paths are passed on.
[[nodiscard]] base::Result<std::string> lookupUUIDViaBlkid(const std::string& device);

}  // namespace tolvanic::fingerprint
