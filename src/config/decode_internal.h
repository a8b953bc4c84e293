// config: the two decoders of the configuration file, each filling a record in place.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace tolvanic::config {

inline constexpr std::string_view kHeartbeatInterval = "heartbeat_interval_seconds";
inline constexpr std::string_view kReportInterval = "report_interval_seconds";

// Decodes one JSON object into the record: keys matched exactly or else without regard to
// case, strings for texts, integer literals for intervals. A type error still fills the
// other fields and then fails. Keys that match no field are added to `unknown_keys` (once).
[[nodiscard]] base::Status decodeJsonConfig(std::string_view text, Config& config,
                                            std::vector<std::string>& unknown_keys);

// Decodes the first YAML document, a mapping, into the record: exact keys, any scalar for
// texts, plain integers (a fraction is cut) for intervals; null or absent keeps the field.
// Keys that match no field are added to `unknown_keys` (once).
[[nodiscard]] base::Status decodeYamlConfig(std::string_view text, Config& config,
                                            std::vector<std::string>& unknown_keys);

}  // namespace tolvanic::config
