// The fleet view: one page for hundreds of agents, where cards do not read. Counts of servers
// by state and a sortable table of those that are stale, silent or refused, built from
// /api/fleet with DOM calls only, as the dashboard is.
#pragma once

#include <string_view>

namespace tolvanic::devplatform {

// Returns the page served at "/fleet" (styled by /app.css).
std::string_view FleetPageHtml();
// Returns the script served at "/fleet.js".
std::string_view FleetPageScript();

}  // namespace tolvanic::devplatform
