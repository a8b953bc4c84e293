#include "base/sha256.h"

#include <nettle/hmac.h>
#include <nettle/sha2.h>
#include <string.h>

#include <array>
#include <cstdint>

namespace tolvanic::base {
namespace {

using Digest = std::array<uint8_t, SHA256_DIGEST_SIZE>;

const uint8_t* bytes(std::string_view text) {
  return reinterpret_cast<const uint8_t*>(text.data());
}

std::string hexOf(const Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * digest.size());
  for (uint8_t byte : digest) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0x0f];
  }
  return hex;
}

// Overwrites the stack below the caller, where nettle's frames held the key XORed with its pads
// and the hashed long key: nettle does not wipe its temporaries.
[[gnu::noinline]] void wipeStackBelow() {
  unsigned char area[4096];
  ::explicit_bzero(area, sizeof area);
}

}  // namespace

std::string Sha256Hex(std::string_view data) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, data.size(), bytes(data));
  Digest digest;
  sha256_digest(&ctx, digest.size(), digest.data());
  return hexOf(digest);
}

std::string HmacSha256Hex(std::string_view key, std::string_view message) {
  hmac_sha256_ctx ctx;
  // The key is the server's session token: its traces are not left behind in memory.
  hmac_sha256_set_key(&ctx, key.size(), bytes(key));
  hmac_sha256_update(&ctx, message.size(), bytes(message));
  Digest mac;
  hmac_sha256_digest(&ctx, mac.size(), mac.data());
  ::explicit_bzero(&ctx, sizeof ctx);
  wipeStackBelow();
  return hexOf(mac);
}

}  // namespace tolvanic::base
