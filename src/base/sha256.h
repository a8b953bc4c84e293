// SHA-256 and HMAC-SHA-256 as lowercase hexadecimal, for the host fingerprint and the custom
// command signatures. From nettle, which starts nothing global (no configuration read, no
// providers loaded), so an agent that opens no TLS connection never starts OpenSSL.
#pragma once

#include <string>
#include <string_view>

namespace tolvanic::base {

// Returns the SHA-256 digest of data as 64 lowercase hexadecimal digits.
std::string Sha256Hex(std::string_view data);
// Returns the HMAC-SHA-256 of message keyed with key as 64 lowercase hexadecimal digits. The
// key's traces (the context, and nettle's own pads on the stack) are wiped before it returns.
std::string HmacSha256Hex(std::string_view key, std::string_view message);

}  // namespace tolvanic::base
