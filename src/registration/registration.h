// registration: introduces the host to the platform (POST /daemon/v1/register) and returns
// the server identity and initial configuration it hands out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "httputil/request.h"

namespace tolvanic::registration {

struct RegisterRequest {
  std::string Token;
  std::string Hostname;
  std::string IPAddress;
  std::string OS;
  std::string Arch;
  std::string ClientVersion;
  std::string ClientFingerprint;  // left out of the JSON when empty
};

struct RegisterConfig {
  int64_t HeartbeatIntervalSeconds = 0;
  int64_t ReportIntervalSeconds = 0;
  std::string Role;
  std::optional<base::Json> Monitors;  // any JSON value; absent when missing or null
};

struct RegisterResponse {
  std::string ServerID;
  std::string SessionToken;
  RegisterConfig Config;
};

// Returns the compact JSON of the request, keys in field order.
[[nodiscard]] base::Result<std::string> EncodeRegisterRequest(const RegisterRequest& request);
// Decodes the first JSON value of a reply body; a value of the wrong type fails the whole.
[[nodiscard]] base::Result<RegisterResponse> DecodeRegisterResponse(std::string_view body);

// Registers the host with one POST to PLATFORM/daemon/v1/register (OS "linux", arch the one
// the binary was built for: "amd64" or "arm64") and returns the decoded reply for status 200 or
// 201. Fails with the client's error when no answer came, with "register failed: %d %s" for any
// other status, or with the decoder's error. Never retried; prints nothing. `status`, when
// given, receives the status of the answer (0 when none came).
[[nodiscard]] base::Result<RegisterResponse> Register(
    const std::string& platform_url, const std::string& token, const std::string& hostname,
    const std::string& ip_address, const std::string& client_version,
    const std::string& fingerprint,
    const httputil::Transport& transport = httputil::Transport::Default(), int* status = nullptr);

}  // namespace tolvanic::registration
