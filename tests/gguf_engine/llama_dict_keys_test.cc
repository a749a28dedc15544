// llama.cpp's Jinja engine as patched by the bootstrap (patches/llama.cpp/):
// a dict finds its keys through a hash keyed per process (SipHash-1-3, as
// Python's str and Rust's HashMap), so keys computed ahead to share a bucket
// under an unkeyed hash spread like any others.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include <jinja/utils.h>
#include <jinja/value.h>

namespace tavllm::gguf {
namespace {

// SipHash-1-3 under the all-zero key, as Python computes it
// (PYTHONHASHSEED=0 python3 -c "print(hash(b'...') % 2**64)").
TEST(LlamaHash, IsSipHash13AsPythonComputesIt) {
  std::string counting64;
  for (int i = 0; i < 64; ++i) counting64 += static_cast<char>(i);
  const struct {
    std::string bytes;
    uint64_t digest;
  } cases[] = {
      {"a", 0x407448d2b89b1813},
      {"abcdefgh", 0x3f7b849c0b8e35ea},
      {"abcdefghi", 0xf89b34a3d11eb6e5},
      {counting64.substr(0, 15), 0xf30eb725bb91c9ea},
      {counting64, 0x75e05fd5bbc870c6},
      {"hello world, this is a longer key!!", 0x0d71073801e8d73d},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.size());
    EXPECT_EQ(jinja::hasher(jinja::hash_key{}).update(c.bytes).digest(), c.digest);
    // Fed in two pieces at every cut, and byte by byte: the same digest (a
    // text of many parts hashes as its bytes).
    for (size_t cut = 0; cut <= c.bytes.size(); ++cut) {
      jinja::hasher h(jinja::hash_key{});
      h.update(c.bytes.data(), cut).update(c.bytes.data() + cut, c.bytes.size() - cut);
      EXPECT_EQ(h.digest(), c.digest) << cut;
    }
    jinja::hasher bytewise(jinja::hash_key{});
    for (char ch : c.bytes) bytewise.update(&ch, 1);
    EXPECT_EQ(bytewise.digest(), c.digest);
  }
  // The process's key is drawn, not zero.
  const jinja::hash_key& key = jinja::process_hash_key();
  EXPECT_TRUE(key.k0 != 0 || key.k1 != 0);
}

// FNV-1a over 8-byte blocks from its fixed start: the hash the engine had.
constexpr uint64_t kFnvPrime = 0x100000001b3;
constexpr uint64_t kFnvStart = 0xcbf29ce484222325;

uint64_t inverse_mod_2_64(uint64_t odd) {
  uint64_t x = odd;  // Newton's iteration doubles the correct low bits
  for (int i = 0; i < 6; ++i) x *= 2 - odd * x;
  return x;
}

// 8-byte texts whose unkeyed hash (a value_string's: its type's hash, then
// its bytes) falls into bucket 0 of a table of `buckets` buckets.
std::vector<std::string> keys_aimed_at_bucket_zero(size_t n, size_t buckets) {
  const uint64_t type_hash = typeid(jinja::value_string_t).hash_code();
  const uint64_t after_type = (kFnvStart ^ type_hash) * kFnvPrime;
  const uint64_t inverse = inverse_mod_2_64(kFnvPrime);
  std::vector<std::string> keys;
  for (uint64_t k = 1; keys.size() < n; ++k) {
    const uint64_t block = (k * buckets * inverse) ^ after_type;
    std::string key(8, '\0');
    std::memcpy(key.data(), &block, 8);  // little-endian, as the hasher reads it
    EXPECT_EQ(((after_type ^ block) * kFnvPrime) % buckets, 0u);
    keys.push_back(key);
  }
  return keys;
}

// 20,000 keys that all share one bucket under the unkeyed hash, for the
// bucket count a dict's index reserves for them (reindex): under the keyed
// hash no bucket holds more than a few, as with keys drawn at random.
TEST(LlamaHash, KeysAimedAtTheUnkeyedHashSpreadOverTheBuckets) {
  constexpr size_t kKeys = 20'000;
  std::unordered_map<jinja::value, size_t, jinja::value_hasher, jinja::value_equivalence> index;
  index.reserve(kKeys);
  const size_t buckets = index.bucket_count();
  for (const std::string& key : keys_aimed_at_bucket_zero(kKeys, buckets)) {
    index[jinja::mk_val<jinja::value_string>(key)] = index.size();
  }
  ASSERT_EQ(index.size(), kKeys);
  ASSERT_EQ(index.bucket_count(), buckets);
  size_t largest = 0;
  for (size_t b = 0; b < buckets; ++b) largest = std::max(largest, index.bucket_size(b));
  EXPECT_LE(largest, 12u);
}

}  // namespace
}  // namespace tavllm::gguf
