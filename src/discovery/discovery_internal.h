// discovery internals shared with the tests: the probes' command lines, the command step of
// a probe, and the line rules that turn each command's output into rows.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/discovery.h"

namespace tolvanic::discovery {

// The probes' programs and arguments, looked up in PATH.
extern const std::vector<std::string> kDockerArgv;
extern const std::vector<std::string> kServicesArgv;
extern const std::vector<std::string> kPortsArgv;
extern const std::vector<std::string> kMountsArgv;

// The directories sudo runs programs from by default (its secure_path).
extern const std::vector<std::string> kSudoSecurePath;
// Returns whether a docker program is in PATH or in one of sudo's directories.
bool dockerInstalled(const std::vector<std::string>& sudo_dirs = kSudoSecurePath);

// Returns the command's output (stdout and stderr together), or none when it could not be
// started, exited non-zero or was killed at the deadline.
[[nodiscard]] std::optional<std::string> runProbe(const std::vector<std::string>& argv,
                                                  std::chrono::milliseconds timeout);

// Return the rows of a successful command's output (none when no line qualifies).
List<DockerContainer> parseDocker(std::string_view output);
List<SystemdService> parseServices(std::string_view output);
List<ListeningPort> parsePorts(std::string_view output);
List<DiskMount> parseMounts(std::string_view output);

}  // namespace tolvanic::discovery
