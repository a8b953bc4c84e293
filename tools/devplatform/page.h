// The dashboard: one HTML page, its script and its style sheet, served by the platform itself.
// The script reads /api/servers and builds the page with DOM calls only (text nodes, never
// markup from data), so nothing an agent sends can inject markup or script.
#pragma once

#include <string_view>

namespace tolvanic::devplatform {

// Returns the page served at "/".
std::string_view PageHtml();
// Returns the script served at "/app.js".
std::string_view PageScript();
// Returns the style sheet served at "/app.css".
std::string_view PageStyle();

// The Content-Security-Policy the page is served with: only its own script, style and API.
inline constexpr const char* kPagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

}  // namespace tolvanic::devplatform
