// The development platform's command line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace tolvanic::devplatform {

struct Options {
  int Port = 0;  // 0: a free port, printed at start
  std::string Token;
  std::string MonitorsPath;
  std::string CertPath;
  std::string KeyPath;
  size_t Keep = 20;
  int64_t HeartbeatInterval = 30;
  int64_t ReportInterval = 60;
  size_t Threads = 0;  // request threads; 0: the HTTP library's default
  bool Help = false;
};

// Returns the usage text printed by --help and after a command-line error.
const char* Usage();

// Parses the arguments (without the program name). The server token comes from --token-file
// (first line, surrounding white space removed) or --token; one of them is required unless
// --help is given. Fails with a message naming the bad option.
[[nodiscard]] base::Result<Options> ParseOptions(const std::vector<std::string>& args);

}  // namespace tolvanic::devplatform
