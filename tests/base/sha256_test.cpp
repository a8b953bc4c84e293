// SHA-256 and HMAC-SHA-256 against published vectors and against OpenSSL's on every length
// around the block and padding boundaries.
#include "base/sha256.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <string>

namespace tolvanic::base {
namespace {

// Writes the high half of each byte first, so n bytes give 2n lowercase digits, the form the
// published vectors use.
std::string hex(const unsigned char* bytes, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0f];
  }
  return out;
}

std::string openSslSha256(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return hex(digest, sizeof digest);
}

std::string openSslHmac(const std::string& key, const std::string& message) {
  // The buffer fits the largest digest OpenSSL has; HMAC then sets len to the size really written,
  // 32 for SHA-256.
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &len);
  return hex(mac, len);
}

TEST(Sha256, MatchesPublishedVectors) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // These 56 bytes are the shortest length that spills over: padding adds at least 9 bytes, and 56
  // + 9 = 65 no longer fits in one 64-byte block.
  EXPECT_EQ(Sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(Sha256Hex(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // RFC 4231, test cases 1, 2 and 6 (a key longer than a block is hashed first).
  EXPECT_EQ(HmacSha256Hex(std::string(20, '\x0b'), "Hi There"),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(HmacSha256Hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(HmacSha256Hex(std::string(131, '\xaa'),
                          "Test Using Larger Than Block-Size Key - Hash Key First"),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

TEST(Sha256, AgreesWithOpenSslOnEveryLengthAroundTheBlocks) {
  std::string data;
  // The range passes the points where padding needs another block, such as 55 to 56 and 119 to
  // 120, and the block edges at 64, 128 and 192.
  for (size_t n = 0; n <= 200; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(Sha256Hex(data), openSslSha256(data));
    // The lengths 63, 64 and 65 stand around the block size, where HMAC goes from padding the key
    // with zeros to hashing it first.
    for (size_t key_len : {0, 1, 32, 63, 64, 65, 200}) {
      std::string key(key_len, static_cast<char>(0x80 + n));
      EXPECT_EQ(HmacSha256Hex(key, data), openSslHmac(key, data)) << key_len;
    }
    // Growing the data only after the comparisons keeps its length equal to n at the top of each
    // pass.
    data.push_back(static_cast<char>(n * 37 + 11));
  }
}

}  // namespace
}  // namespace tolvanic::base
