/*
 * Computes SipHash-1-3 digests under a 128-bit key, either in one pass (siphash13) or piece by
 * piece through KeyedHasher, which holds up to seven leftover bytes in tail_ until a full 64-bit
 * block can be compressed. Both paths share sip_round and load_le and end the same way: the last
 * block carries the leftover bytes plus the total length in its top byte, so a text fed in pieces
 * digests like siphash13 over it whole. process_hash_key draws the key once through draw_key.
 */
#include "core/keyed_hash.h"

#include <sys/random.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <random>

namespace tavllm {
namespace {

// b must lie in 1..63, since a shift by 64 is undefined; every caller passes a fixed count in that
// range.
constexpr uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

inline void sip_round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
  v0 += v1;
  v1 = rotl(v1, 13);
  v1 ^= v0;
  v0 = rotl(v0, 32);
  v2 += v3;
  v3 = rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = rotl(v1, 17);
  v1 ^= v2;
  v2 = rotl(v2, 32);
}

// Reads the eight bytes as little-endian on any host, so a key and a text give the same digest
// everywhere.
inline uint64_t load_le(const unsigned char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  w = __builtin_bswap64(w);
#endif
  return w;
}

HashKey draw_key() noexcept {
  uint64_t words[2] = {0, 0};
  size_t got = 0;
  // getrandom may return fewer bytes than asked, so the loop continues from `got`; EINTR retries,
  // any other error falls through to the fallbacks below.
  while (got < sizeof(words)) {
    const ssize_t n = getrandom(reinterpret_cast<char*>(words) + got, sizeof(words) - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  if (got < sizeof(words)) {
    try {
      std::random_device source;
      for (uint64_t& w : words) w = (uint64_t{source()} << 32) ^ source();
    } catch (const std::exception&) {
      timespec ts{};
      clock_gettime(CLOCK_MONOTONIC, &ts);
      words[0] = static_cast<uint64_t>(ts.tv_nsec) * 0x9e3779b97f4a7c15ULL ^ reinterpret_cast<uintptr_t>(&ts);
      words[1] = static_cast<uint64_t>(ts.tv_sec) * 0xc2b2ae3d27d4eb4fULL ^ reinterpret_cast<uintptr_t>(&got);
    }
  }
  return HashKey{words[0], words[1]};
}

}  // namespace

namespace detail {
// Per thread, so counting needs no lock and each thread sees only its own tables' work.
constinit thread_local uint64_t t_keyed_table_steps = 0;
}  // namespace detail

uint64_t keyed_table_steps() noexcept { return detail::t_keyed_table_steps; }

const HashKey& process_hash_key() noexcept {
  static const HashKey key = draw_key();
  return key;
}

KeyedHasher::KeyedHasher(const HashKey& key) noexcept
    : v0_(key.k0 ^ 0x736f6d6570736575ULL),
      v1_(key.k1 ^ 0x646f72616e646f6dULL),
      v2_(key.k0 ^ 0x6c7967656e657261ULL),
      v3_(key.k1 ^ 0x7465646279746573ULL) {}

void KeyedHasher::compress(uint64_t block) noexcept {
  v3_ ^= block;
  sip_round(v0_, v1_, v2_, v3_);
  v0_ ^= block;
}

KeyedHasher& KeyedHasher::update(const void* data, size_t size) noexcept {
  const auto* p = static_cast<const unsigned char*>(data);
  total_ += size;
  // First completes a partial block left by an earlier call: with tail_size_ 5 and 12 new bytes, 3
  // fill and compress the tail, 8 go as one block, and 1 starts a new tail.
  while (size > 0 && tail_size_ != 0) {
    tail_ |= static_cast<uint64_t>(*p++) << (8 * tail_size_);
    --size;
    if (++tail_size_ == 8) {
      compress(tail_);
      tail_ = 0;
      tail_size_ = 0;
    }
  }
  for (; size >= 8; size -= 8, p += 8) compress(load_le(p));
  for (; size > 0; --size) tail_ |= static_cast<uint64_t>(*p++) << (8 * tail_size_++);
  return *this;
}

KeyedHasher& KeyedHasher::update_u64(uint64_t word) noexcept {
  unsigned char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(word >> (8 * i));
  return update(bytes, sizeof bytes);
}

uint64_t KeyedHasher::digest() noexcept {
  // Only the length's low byte survives the shift: 11 bytes total with 3 in the tail makes the
  // block those 3 bytes or 11 shifted to the top.
  compress(tail_ | (total_ << 56));
  v2_ ^= 0xff;
  for (int i = 0; i < 3; ++i) sip_round(v0_, v1_, v2_, v3_);
  return v0_ ^ v1_ ^ v2_ ^ v3_;
}

uint64_t siphash13(const HashKey& key, std::string_view bytes) noexcept {
  uint64_t v0 = key.k0 ^ 0x736f6d6570736575ULL;
  uint64_t v1 = key.k1 ^ 0x646f72616e646f6dULL;
  uint64_t v2 = key.k0 ^ 0x6c7967656e657261ULL;
  uint64_t v3 = key.k1 ^ 0x7465646279746573ULL;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t left = bytes.size();
  for (; left >= 8; left -= 8, p += 8) {
    const uint64_t m = load_le(p);
    v3 ^= m;
    sip_round(v0, v1, v2, v3);
    v0 ^= m;
  }
  // Same length byte as digest(); with no leftover bytes this block holds the length alone.
  uint64_t last = static_cast<uint64_t>(bytes.size()) << 56;
  for (size_t i = 0; i < left; ++i) last |= static_cast<uint64_t>(p[i]) << (8 * i);
  v3 ^= last;
  sip_round(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

uint64_t keyed_hash_u64(uint64_t word) noexcept {
  unsigned char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(word >> (8 * i));
  return siphash13(process_hash_key(), std::string_view(reinterpret_cast<const char*>(bytes), 8));
}

}  // namespace tavllm
