// sys: the service manager's notification protocol: one datagram of "KEY=value" lines sent to
// the socket the manager names in NOTIFY_SOCKET.
#pragma once

#include <string_view>

#include "base/error.h"

namespace tolvanic::sys {

// Sends `state` (such as "READY=1") as one datagram to `socket_name`: a socket path, or an
// abstract socket name written with a leading '@'. Fails with "notify SOCKET: REASON" for any
// other name (the empty one included), a name longer than a socket address holds, or a
// datagram that cannot be sent at once (it never waits for room).
[[nodiscard]] base::Status Notify(std::string_view socket_name, std::string_view state);

}  // namespace tolvanic::sys
