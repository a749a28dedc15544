// Texts chosen to share one full value of the C++ library's unkeyed
// std::hash<std::string_view>, as a hostile client would choose them, and
// ordinary texts of the same length beside them.
//
// libstdc++ hashes bytes with _Hash_bytes (MurmurHash64A's loop under seed
// 0xc70f6907): a state multiplied by an odd constant after each 8-byte block
// is mixed in, every step of it invertible. For a 16-byte text the first
// block is free and the state after the last one is fixed, so the last block
// is solved from the first: every text made here ends in the same state, and
// so has the same hash, whatever table takes it (its buckets, its low bits,
// its cached hashes: all alike).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tavllm::testing {

// What the chosen texts may hold.
enum class KeyBytes {
  kAny,        // any byte: one try per text, for tables fed directly
  kAscii,      // bytes below 0x80, valid UTF-8 that a JSON writer escapes
               // where it must: about 256 tries per text
  kPrintable,  // printable ASCII but '"' and '\\', as a client types them:
               // about 3,300 tries per text
};

// `count` distinct 16-byte texts sharing one std::hash<std::string_view>
// value (checked as they are made). The same texts in every process.
std::vector<std::string> texts_sharing_std_hash(size_t count, KeyBytes bytes);

// `count` distinct printable 16-byte texts ("k000000000000001", ...), as a
// client would send them: the hashes the chosen texts are held against.
std::vector<std::string> ordinary_texts(size_t count);

}  // namespace tavllm::testing
