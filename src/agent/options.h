// agent: the command-line reader. Its rules and messages are part of the interface: one or
// two dashes, name=value or the value in the next argument, and reading stops at the first
// argument that is not an option.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/paths.h"

namespace tolvanic::agent {

struct Options {
  std::string Config = kDefaultConfigPath;
  bool Init = false;
  std::string PlatformURL{};  // used with --init only
  std::string Token{};        // used with --init only
};

// How reading the command line ends the process instead: the exit status and the text for
// standard error.
struct OptionsExit {
  int status = 0;
  std::string message;
};

// Reads the options in `args` (the arguments after the program path). Returns the options,
// or the exit: status 0 and the usage text for -h/-help, status 2 and the error line followed
// by the usage text for a command-line error. `program` is shown in the usage text.
std::variant<Options, OptionsExit> ParseOptions(const std::vector<std::string>& args,
                                                std::string_view program);

// Returns the usage text, headed "Usage of PROGRAM:".
std::string Usage(std::string_view program);

}  // namespace tolvanic::agent
