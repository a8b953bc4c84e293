// The floor: a minimal program linking the agent's libraries that makes one verified HTTPS
// exchange and then reports its own resident memory. Usage: footprint_floor URL [SMAPS_COPY]
// (the second names a file that gets a copy of /proc/self/smaps, for a per-mapping comparison).
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "sys/http.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) return 2;
  tolvanic::sys::Client client(std::chrono::seconds(10));
  tolvanic::sys::HttpRequest request;
  request.url = argv[1];
  auto response = client.Do(request);
  if (!response) {
    std::fprintf(stderr, "floor: %s\n", response.error().message().c_str());
    return 1;
  }
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) std::printf("%s\n", line.c_str());
  }
  if (argc == 3) {
    std::ofstream(argv[2]) << std::ifstream("/proc/self/smaps").rdbuf();
  }
  return 0;
}
