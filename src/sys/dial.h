// sys: opening a TCP connection by a deadline: the name resolved within it, then every address
// given its chance, the next started when one fails or after a short head start, the first
// connection kept and the others closed.
#pragma once

#include <expected>
#include <string>

#include "base/file.h"
#include "sys/socket_wait.h"

namespace tolvanic::sys {

// Resolves host (a name or an IP literal) and connects to port on its addresses by the deadline.
// Returns the connected non-blocking socket (TCP_NODELAY set), or the failure naming the phase
// and the address, timeout set when the deadline passed: "resolve platform.example.com: timed
// out", "connect to [::1]:443: timed out; connect to 127.0.0.1:443: connection refused".
[[nodiscard]] std::expected<base::UniqueFd, StepFailure> DialTcp(const std::string& host, int port,
                                                                 Deadline deadline);

}  // namespace tolvanic::sys
