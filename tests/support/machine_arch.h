// The architecture of the machine the test runs on (or emulates), for expectations that
// depend on what the binaries were built for.
#pragma once

#include <string>

namespace tolvanic::testing {

// Returns the machine's architecture from uname(2) in the platform's naming ("amd64",
// "arm64"), or the kernel's own name for a machine without a mapping.
std::string MachineArch();

}  // namespace tolvanic::testing
