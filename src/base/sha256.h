// SHA-256 and HMAC-SHA-256 as lowercase hexadecimal, for the host fingerprint and the custom
// command signatures. Our own, so an agent that opens no TLS connection never starts OpenSSL,
// whose first digest loads its configuration and providers (about 2 MB resident).
#pragma once

#include <string>
#include <string_view>

namespace tolvanic::base {

// Returns the SHA-256 digest of data as 64 lowercase hexadecimal digits.
std::string Sha256Hex(std::string_view data);
// Returns the HMAC-SHA-256 of message keyed with key as 64 lowercase hexadecimal digits.
std::string HmacSha256Hex(std::string_view key, std::string_view message);

}  // namespace tolvanic::base
