// fingerprint: the host's stable identifier, a SHA-256 over the firmware UUID, the machine ID
// and the root file system's UUID, with the list of those sources that were found.
#pragma once

#include <string>
#include <vector>

#include "sys/host_root.h"

namespace tolvanic::fingerprint {

struct Fingerprint {
  std::string Value;                 // 64 lower-case hexadecimal digits
  std::vector<std::string> Sources;  // names of the sources found, in source order:
                                     // "dmi_uuid", "machine_id", "fs_uuid"
};

// Returns the fingerprint of the host whose files lie under the root. Never fails: a source
// that cannot be read leaves its slot empty and its name off the list (with none found, the
// value is the SHA-256 of "||"). May run blkid; call it once at start-up.
Fingerprint Compute(const sys::HostRoot& root = sys::HostRoot::System());

}  // namespace tolvanic::fingerprint
