// The inverse of the quoting used in messages, for checking it: reads one double-quoted text
// with the escapes \a \b \f \n \r \t \v \\ \" \xNN \NNN \uNNNN \UNNNNNNNN.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvanic::fuzz {

// Returns the bytes the quoted text stands for, or nullopt when it is not one well-formed
// quoted text (missing quotes, a raw quote or newline inside, an unknown or short escape, a
// code point that is a surrogate or above U+10FFFF).
std::optional<std::string> Unquote(std::string_view quoted);

}  // namespace tolvanic::fuzz
