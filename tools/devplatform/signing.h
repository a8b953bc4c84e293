// Credentials of the development platform: random tokens and ids from OpenSSL's secure source,
// the HMAC-SHA-256 signatures of custom commands, constant-time comparison and masking.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvanic::devplatform {

// Returns `bytes` random bytes from RAND_bytes as lower-case hex; fails when the source fails.
[[nodiscard]] base::Result<std::string> RandomHex(int bytes);

// Returns the HMAC-SHA-256 of the message keyed by `key`, as 64 lower-case hex digits.
std::string HmacSha256Hex(std::string_view key, std::string_view message);

// Returns whether the two texts are equal, in time that depends on neither text's content
// nor on which of them is longer (both are hashed, the digests compared with CRYPTO_memcmp).
bool SameSecret(std::string_view a, std::string_view b);

// Returns the first four characters of a token followed by "…", for printing.
std::string MaskToken(std::string_view token);

}  // namespace tolvanic::devplatform
