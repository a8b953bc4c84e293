#include "base/sha256.h"

#include <string.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace tolvanic::base {
namespace {

using Digest = std::array<unsigned char, 32>;
constexpr size_t kBlock = 64;

constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

class Sha256 {
 public:
  Sha256() = default;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  // What it held may derive from a key (an HMAC's pads): not left behind in memory.
  ~Sha256() { ::explicit_bzero(static_cast<void*>(this), sizeof *this); }

  void Update(std::string_view data) {
    length_ += data.size();
    while (!data.empty()) {
      size_t take = std::min(kBlock - used_, data.size());
      std::memcpy(block_.data() + used_, data.data(), take);
      used_ += take;
      data.remove_prefix(take);
      if (used_ == kBlock) {
        compress();
        used_ = 0;
      }
    }
  }

  Digest Final() {
    uint64_t bits = length_ * 8;
    static constexpr unsigned char kPad[kBlock] = {0x80};
    Update(std::string_view(reinterpret_cast<const char*>(kPad), 1 + (119 - used_) % kBlock));
    unsigned char tail[8];
    for (int i = 0; i < 8; ++i) tail[i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
    Update(std::string_view(reinterpret_cast<const char*>(tail), sizeof tail));
    Digest out;
    for (int i = 0; i < 32; ++i)
      out[i] = static_cast<unsigned char>(state_[i / 4] >> (24 - 8 * (i % 4)));
    return out;
  }

 private:
  void compress() {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i) {
      w[i] = uint32_t{block_[4 * i]} << 24 | uint32_t{block_[4 * i + 1]} << 16 |
             uint32_t{block_[4 * i + 2]} << 8 | uint32_t{block_[4 * i + 3]};
    }
    for (int i = 16; i < 64; ++i) {
      uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    uint32_t e = state_[4], f = state_[5], g = state_[6], h = state_[7];
    for (int i = 0; i < 64; ++i) {
      uint32_t t1 =
          h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
      uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
    state_[4] += e;
    state_[5] += f;
    state_[6] += g;
    state_[7] += h;
  }

  uint32_t state_[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::array<unsigned char, kBlock> block_{};
  size_t used_ = 0;
  uint64_t length_ = 0;
};

Digest digestOf(std::string_view data) {
  Sha256 hash;
  hash.Update(data);
  return hash.Final();
}

std::string_view bytesOf(const Digest& digest) {
  return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

std::string hexOf(const Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * digest.size());
  for (unsigned char byte : digest) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0x0f];
  }
  return hex;
}

}  // namespace

std::string Sha256Hex(std::string_view data) { return hexOf(digestOf(data)); }

std::string HmacSha256Hex(std::string_view key, std::string_view message) {
  std::array<unsigned char, kBlock> padded{};
  if (key.size() > kBlock) {
    Digest short_key = digestOf(key);
    std::memcpy(padded.data(), short_key.data(), short_key.size());
    ::explicit_bzero(short_key.data(), short_key.size());
  } else {
    std::memcpy(padded.data(), key.data(), key.size());
  }
  std::array<unsigned char, kBlock> inner_pad, outer_pad;
  for (size_t i = 0; i < kBlock; ++i) {
    inner_pad[i] = padded[i] ^ 0x36;
    outer_pad[i] = padded[i] ^ 0x5c;
  }
  Sha256 inner;
  inner.Update({reinterpret_cast<const char*>(inner_pad.data()), kBlock});
  inner.Update(message);
  Sha256 outer;
  outer.Update({reinterpret_cast<const char*>(outer_pad.data()), kBlock});
  outer.Update(bytesOf(inner.Final()));
  // The pads hold the key (the server's session token): not left behind on the stack.
  Digest mac = outer.Final();
  ::explicit_bzero(padded.data(), padded.size());
  ::explicit_bzero(inner_pad.data(), inner_pad.size());
  ::explicit_bzero(outer_pad.data(), outer_pad.size());
  return hexOf(mac);
}

}  // namespace tolvanic::base
