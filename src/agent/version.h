// agent: the client version, fixed when the program is built (the project's version).
#pragma once

#include <string_view>

namespace tolvanic::agent {

// Printed in the first start line and sent at registration and with every heartbeat.
inline constexpr std::string_view clientVersion = TOLVANIC_CLIENT_VERSION;

}  // namespace tolvanic::agent
