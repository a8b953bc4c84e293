// fingerprint internals shared with the tests: the source list, the hashing over it, and the
// readers of the firmware UUID and the machine ID.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "fingerprint/fingerprint.h"
#include "sys/host_root.h"

namespace tolvanic::fingerprint {

// A reader returns the source's value or the reason it has none.
struct Source {
  std::string name;
  std::function<base::Result<std::string>()> read;
};

// Returns the fingerprint over the sources in order: each trimmed, non-empty value that read
// without error fills its slot; the slots are joined with "|" and hashed.
Fingerprint compute(const std::vector<Source>& sources);

// Returns /sys/class/dmi/id/product_uuid trimmed (letter case kept), or the read error.
[[nodiscard]] base::Result<std::string> readDMIUUID(const sys::HostRoot& root);
// Returns the first non-blank of /etc/machine-id and /var/lib/dbus/machine-id, trimmed, or
// fails with "machine-id not found".
[[nodiscard]] base::Result<std::string> readMachineID(const sys::HostRoot& root);

}  // namespace tolvanic::fingerprint
