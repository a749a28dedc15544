// Keys aimed at an unkeyed hash, for tests and benchmarks of the tables
// that must not care (core/keyed_hash.h): texts that all share one value of
// libstdc++'s std::hash<std::string_view>. A table that places texts by
// that hash (or by any of its bits) puts them all in one run or bucket.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tavllm::testing {

namespace unkeyed_hash_detail {

// libstdc++'s std::hash of a text (std::_Hash_bytes, the 64-bit Murmur
// form, seed 0xc70f6907) over 16 bytes: two 8-byte blocks, then the final
// mix. Its last block inverts, so for any first block there is one second
// block that brings the state to a chosen value, and with it the digest.
inline constexpr uint64_t kMul = 0xc6a4a7935bd1e995ULL;
inline constexpr uint64_t kSeed = 0xc70f6907ULL;

inline uint64_t shift_mix(uint64_t v) { return v ^ (v >> 47); }  // its own inverse

inline uint64_t inverse_mod_2_64(uint64_t odd) {
  uint64_t x = odd;  // Newton's iteration doubles the correct low bits
  for (int i = 0; i < 6; ++i) x *= 2 - odd * x;
  return x;
}

inline uint64_t block_mix(uint64_t block) { return shift_mix(block * kMul) * kMul; }

}  // namespace unkeyed_hash_detail

// 16-byte texts of bytes 0x01-0x7f (valid UTF-8, as JSON carries them) that
// all share one value of std::hash<std::string_view>.
inline std::vector<std::string> texts_sharing_one_std_hash(size_t n) {
  using namespace unkeyed_hash_detail;
  const uint64_t inverse = inverse_mod_2_64(kMul);
  const uint64_t start = kSeed ^ (16 * kMul);
  const uint64_t target = 0x0123456789abcdefULL;  // the state after both blocks
  std::vector<std::string> keys;
  for (uint64_t counter = 0; keys.size() < n; ++counter) {
    // A first block of bytes 0x21-0x60 counting up: distinct for every key.
    uint64_t first = 0;
    uint64_t c = counter;
    for (int i = 0; i < 8; ++i, c >>= 6) {
      first |= static_cast<uint64_t>(0x21 + (c & 63)) << (8 * i);
    }
    const uint64_t state = (start ^ block_mix(first)) * kMul;
    const uint64_t second = shift_mix((((target * inverse) ^ state) * inverse)) * inverse;
    bool ascii = true;
    for (int i = 0; i < 8; ++i) {
      const auto byte = static_cast<uint8_t>(second >> (8 * i));
      ascii = ascii && byte >= 0x01 && byte <= 0x7f;
    }
    if (!ascii) continue;
    // Little-endian, as _Hash_bytes reads its blocks.
    char bytes[16];
    std::memcpy(bytes, &first, 8);
    std::memcpy(bytes + 8, &second, 8);
    keys.emplace_back(bytes, sizeof bytes);
  }
  return keys;
}

}  // namespace tavllm::testing
