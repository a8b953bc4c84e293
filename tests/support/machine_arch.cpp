/*
 * Turns uname's machine name into the platform's: x86_64 gives "amd64", riscv64 stays as it is,
 * and a failed call gives "".
 */
#include "support/machine_arch.h"

#include <sys/utsname.h>

#include <string_view>

namespace tolvanic::testing {

std::string MachineArch() {
  struct utsname name {};
  if (::uname(&name) != 0) return "";
  const std::string_view machine = name.machine;
  if (machine == "x86_64") return "amd64";
  if (machine == "aarch64") return "arm64";
  return std::string(machine);
}

}  // namespace tolvanic::testing
