// config: the two decoders of the configuration file, each filling a record in place.
#pragma once

#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace tolvanic::config {

// Decodes one JSON object into the record: keys matched exactly or else without regard to
// case, strings for texts, integer literals for intervals. A type error still fills the
// other fields and then fails.
[[nodiscard]] base::Status decodeJsonConfig(std::string_view text, Config& config);

// Decodes the first YAML document, a mapping, into the record: exact keys, any scalar for
// texts, plain integers (a fraction is cut) for intervals; null or absent keeps the field.
[[nodiscard]] base::Status decodeYamlConfig(std::string_view text, Config& config);

}  // namespace tolvanic::config
