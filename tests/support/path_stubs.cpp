/*
 * Puts a temporary bin directory in front of PATH and fills it with shell scripts that log their
 * arguments before running the body the test gave. Calls parses that log back into one argument
 * list per run. PATH belongs to the whole process, so the change also reaches the programs it
 * starts with its environment.
 */
#include "support/path_stubs.h"

#include <stdlib.h>

namespace tolvanic::testing {

PathStubs::PathStubs() {
  if (const char* p = ::getenv("PATH")) {
    // Kept apart from the text so that an unset PATH is unset again afterwards, not left empty.
    had_path_ = true;
    old_path_ = p;
  }
  std::string path = dir_.Path("bin");
  dir_.MakeDir("bin");
  if (had_path_) path += ":" + old_path_;
  ::setenv("PATH", path.c_str(), 1);
}

PathStubs::~PathStubs() {
  if (had_path_) {
    ::setenv("PATH", old_path_.c_str(), 1);
  } else {
    ::unsetenv("PATH");
  }
}

std::string PathStubs::ArgvLog(std::string_view name) const {
  return dir_.Path("log/" + std::string(name) + ".argv");
}

void PathStubs::Add(std::string_view name, std::string_view script_body) {
  std::string log = ArgvLog(name);
  dir_.MakeDir("log");
  // Each argument goes after a "+", so an argument "--" cannot pass for the end of a call.
  std::string script = "#!/bin/sh\nfor a in \"$@\"; do printf '+%s\\n' \"$a\" >> '" + log +
                       "'; done\nprintf -- '--\\n' >> '" + log + "'\n";
  script += script_body;
  script += "\n";
  dir_.WriteFile("bin/" + std::string(name), script, 0755);
}

void PathStubs::AddPrinting(std::string_view name, std::string_view output, int status) {
  // The output sits in a file of its own and is printed with cat, so the shell never interprets
  // quotes, dollars or backslashes in it.
  std::string data = dir_.WriteFile("data/" + std::string(name) + ".out", output);
  Add(name, "cat '" + data + "'\nexit " + std::to_string(status));
}

std::vector<std::vector<std::string>> PathStubs::Calls(std::string_view name) const {
  std::vector<std::vector<std::string>> calls;
  std::vector<std::string> current;
  std::string text = ReadFile(ArgvLog(name));
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    // Only a bare "--" ends a call. The log lines "+a", "+--", "--" give one call with the
    // arguments "a" and "--".
    if (line == "--") {
      calls.push_back(current);
      current.clear();
    } else {
      current.push_back(line.substr(1));
    }
  }
  return calls;
}

}  // namespace tolvanic::testing
