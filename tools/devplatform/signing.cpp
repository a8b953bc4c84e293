/*
 * Produces the platform's hex credentials and signatures and compares secrets. Random bytes and
 * MAC bytes both leave through hexOf, at two lower-case digits per byte, and nothing is kept
 * between calls.
 */
#include "devplatform/signing.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <vector>

namespace tolvanic::devplatform {
namespace {

std::string hexOf(const unsigned char* data, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    // High half first: the byte 0x3a becomes "3a".
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0x0f]);
  }
  return out;
}

std::array<unsigned char, SHA256_DIGEST_LENGTH> sha256(std::string_view text) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return digest;
}

}  // namespace

base::Result<std::string> RandomHex(int bytes) {
  // The count must not be negative: the cast to size_t would ask for a huge buffer.
  std::vector<unsigned char> buffer(static_cast<size_t>(bytes));
  if (RAND_bytes(buffer.data(), bytes) != 1) {
    return base::Fail("secure random source failed");
  }
  return hexOf(buffer.data(), buffer.size());
}

std::string HmacSha256Hex(std::string_view key, std::string_view message) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &mac_size);
  // SHA-256 fills only 32 bytes of the larger buffer, so mac_size sets the length.
  return hexOf(mac, mac_size);
}

bool SameSecret(std::string_view a, std::string_view b) {
  const auto da = sha256(a);
  const auto db = sha256(b);
  return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

// substr stops at the end of the text, so "ab" gives "ab…" instead of throwing.
std::string MaskToken(std::string_view token) { return std::string(token.substr(0, 4)) + "\u2026"; }

}  // namespace tolvanic::devplatform
