// The hash of every table whose keys come from outside: a request, a model's
// output, a model file or a chat template. SipHash-1-3 (Aumasson and
// Bernstein; the hash of Python's str and bytes and of Rust's HashMap),
// keyed by 128 bits drawn from the system's random source the first time the
// process hashes. Nobody can compute ahead a set of keys that falls into one
// bucket, whatever the table does with the digest (a prime modulus or the
// low bits).
//
// Nothing a table built on it outputs may depend on the key: digests only
// find keys; an order shown to anyone is the insertion order, kept apart.
//
// Thread-safe: the key is drawn once, behind a function-local static.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace tavllm {

struct HashKey {
  uint64_t k0 = 0;
  uint64_t k1 = 0;
};

// This process's key: drawn by getrandom(2) on first use (then the C++
// library's random_device; then clock and address bits, never an abort).
const HashKey& process_hash_key() noexcept;

// SipHash-1-3 over the bytes fed in, in any pieces: a text fed in parts
// hashes as its bytes whole. digest() ends the hasher (feed nothing after).
class KeyedHasher {
 public:
  KeyedHasher() noexcept : KeyedHasher(process_hash_key()) {}
  explicit KeyedHasher(const HashKey& key) noexcept;

  KeyedHasher& update(const void* data, size_t size) noexcept;
  KeyedHasher& update(std::string_view bytes) noexcept { return update(bytes.data(), bytes.size()); }
  // Eight bytes, little-endian: a number's canonical form.
  KeyedHasher& update_u64(uint64_t word) noexcept;
  uint64_t digest() noexcept;

 private:
  void compress(uint64_t block) noexcept;

  uint64_t v0_, v1_, v2_, v3_;
  uint64_t total_ = 0;  // bytes fed in
  uint64_t tail_ = 0;   // bytes of an unfinished block, little-endian
  size_t tail_size_ = 0;
};

// The digest of `bytes` under `key` in one pass.
uint64_t siphash13(const HashKey& key, std::string_view bytes) noexcept;

// The digest of `bytes` under the process's key.
inline uint64_t keyed_hash(std::string_view bytes) noexcept { return siphash13(process_hash_key(), bytes); }

// The digest of a 64-bit word (its eight bytes, little-endian) under the
// process's key: integers never hash to themselves.
uint64_t keyed_hash_u64(uint64_t word) noexcept;

// Steps of the keyed tables on this thread since it began: each digest the
// containers below take and each pair of keys they compare, and each slot
// the hand-made tables built on this hash probe (they add theirs when they
// finish). A count of their work, read by tests and benches: keys that all
// fell into one bucket would make it grow with the square of their number;
// under the keyed hash it grows with the number of keys.
uint64_t keyed_table_steps() noexcept;

namespace detail {
extern constinit thread_local uint64_t t_keyed_table_steps;
}  // namespace detail

// Adds `steps` to this thread's keyed_table_steps().
inline void count_keyed_table_steps(uint64_t steps) noexcept { detail::t_keyed_table_steps += steps; }

// For the standard unordered containers of texts (transparent: a map of
// strings is searched with a view, no copy).
struct KeyedStringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept {
    count_keyed_table_steps(1);
    return static_cast<size_t>(keyed_hash(s));
  }
};

// Text equality for the same containers, counted as a step.
struct KeyedStringEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept {
    count_keyed_table_steps(1);
    return a == b;
  }
};

template <typename V>
using KeyedStringMap = std::unordered_map<std::string, V, KeyedStringHash, KeyedStringEqual>;
using KeyedStringSet = std::unordered_set<std::string, KeyedStringHash, KeyedStringEqual>;
// A set of views: the texts must outlive it.
using KeyedViewSet = std::unordered_set<std::string_view, KeyedStringHash, KeyedStringEqual>;
template <typename V>
using KeyedViewMap = std::unordered_map<std::string_view, V, KeyedStringHash, KeyedStringEqual>;

}  // namespace tavllm
