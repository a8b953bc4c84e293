// The inventory's parsers on any output of the four probe commands (containers, services,
// listening ports, mounts).
#include "discovery/discovery_internal.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view output = tolvanic::fuzz::AsText(data, size);
  (void)tolvanic::discovery::parseDocker(output);
  (void)tolvanic::discovery::parseServices(output);
  (void)tolvanic::discovery::parsePorts(output);
  (void)tolvanic::discovery::parseMounts(output);
  return 0;
}
