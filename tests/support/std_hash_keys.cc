#include "support/std_hash_keys.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string_view>

namespace tavllm::testing {

namespace {

// _Hash_bytes' constants for a 64-bit size_t (libstdc++'s hash_bytes.cc).
constexpr uint64_t kMul = 0xc6a4a7935bd1e995ULL;
constexpr uint64_t kSeed = 0xc70f6907ULL;
constexpr size_t kLength = 16;

static_assert(sizeof(size_t) == 8, "the texts are solved for a 64-bit std::hash");

// Its own inverse: a shift of more than half the word.
constexpr uint64_t shift_mix(uint64_t v) { return v ^ (v >> 47); }

constexpr uint64_t inverse_of(uint64_t odd) {
  uint64_t x = odd;  // Newton's iteration doubles the correct low bits
  for (int i = 0; i < 6; ++i) x *= 2 - odd * x;
  return x;
}
constexpr uint64_t kMulInverse = inverse_of(kMul);
static_assert(kMul * kMulInverse == 1);

// What a block adds to the state, and the block that adds `mixed`.
constexpr uint64_t mix_block(uint64_t block) { return shift_mix(block * kMul) * kMul; }
constexpr uint64_t unmix_block(uint64_t mixed) { return shift_mix(mixed * kMulInverse) * kMulInverse; }

uint64_t load(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);  // little-endian, as _Hash_bytes loads it
  return v;
}

bool allowed(uint64_t block, KeyBytes bytes) {
  if (bytes == KeyBytes::kAny) return true;
  if (bytes == KeyBytes::kAscii) return (block & 0x8080808080808080ULL) == 0;
  for (int i = 0; i < 8; ++i) {
    const auto c = static_cast<unsigned char>(block >> (8 * i));
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  }
  return true;
}

// The n-th first block: 8 printable bytes, n in base 91 over '#'..'~' with
// '\\' skipped (every first block is allowed, and no two are equal).
uint64_t first_block(uint64_t n) {
  uint64_t block = 0;
  for (int i = 0; i < 8; ++i) {
    uint64_t digit = n % 91;
    n /= 91;
    unsigned char c = static_cast<unsigned char>('#' + digit);
    if (c >= '\\') ++c;
    block |= static_cast<uint64_t>(c) << (8 * i);
  }
  return block;
}

}  // namespace

std::vector<std::string> texts_sharing_std_hash(size_t count, KeyBytes bytes) {
  const uint64_t start = kSeed ^ (kLength * kMul);
  // The state every text ends in: that of "0123456789abcdef" (any would do).
  const char* anchor = "0123456789abcdef";
  const uint64_t target = ((((start ^ mix_block(load(anchor))) * kMul) ^ mix_block(load(anchor + 8))) * kMul);
  const std::hash<std::string_view> hash;
  const size_t shared = hash(std::string_view(anchor, kLength));

  std::vector<std::string> texts;
  texts.reserve(count);
  for (uint64_t n = 0; texts.size() < count; ++n) {
    const uint64_t first = first_block(n);
    const uint64_t state = (start ^ mix_block(first)) * kMul;
    const uint64_t last = unmix_block((target * kMulInverse) ^ state);
    if (!allowed(last, bytes)) continue;
    std::string text(kLength, '\0');
    std::memcpy(text.data(), &first, 8);
    std::memcpy(text.data() + 8, &last, 8);
    if (hash(text) != shared) throw std::logic_error("texts_sharing_std_hash: not libstdc++'s _Hash_bytes");
    texts.push_back(std::move(text));
  }
  return texts;
}

std::vector<std::string> ordinary_texts(size_t count) {
  std::vector<std::string> texts;
  texts.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    std::string digits = std::to_string(i + 1);
    texts.push_back("k" + std::string(kLength - 1 - digits.size(), '0') + digits);
  }
  return texts;
}

}  // namespace tavllm::testing
