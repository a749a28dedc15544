#include "core/keyed_hash.h"

#include <gtest/gtest.h>

#include <string>

namespace tavllm {
namespace {

// Digests under the zero key, as Python computes them
// (PYTHONHASHSEED=0 python3 -c "print(hex(hash(b'a') & (2**64-1)))";
// sys.hash_info.algorithm == 'siphash13').
TEST(KeyedHash, IsSipHash13AsPythonComputesIt) {
  std::string counting64;
  for (int i = 0; i < 64; ++i) counting64 += static_cast<char>(i);
  const struct {
    std::string bytes;
    uint64_t digest;
  } cases[] = {
      {"a", 0x407448d2b89b1813},
      {"abcdefgh", 0x3f7b849c0b8e35ea},
      {"0123456789abcdef", 0x1d42b30f7e060c24},
      {counting64.substr(0, 15), 0xf30eb725bb91c9ea},
      {counting64, 0x75e05fd5bbc870c6},
      {"hello world, this is a longer key!!", 0x0d71073801e8d73d},
  };
  const HashKey zero;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.size());
    EXPECT_EQ(siphash13(zero, c.bytes), c.digest);
    // Fed in two pieces at every cut, and byte by byte: the same digest.
    for (size_t cut = 0; cut <= c.bytes.size(); ++cut) {
      KeyedHasher h(zero);
      h.update(c.bytes.data(), cut).update(c.bytes.data() + cut, c.bytes.size() - cut);
      EXPECT_EQ(h.digest(), c.digest) << cut;
    }
    KeyedHasher bytewise(zero);
    for (char ch : c.bytes) bytewise.update(&ch, 1);
    EXPECT_EQ(bytewise.digest(), c.digest);
  }
}

TEST(KeyedHash, IsKeyedByTheProcessAndStable) {
  const HashKey& key = process_hash_key();
  EXPECT_TRUE(key.k0 != 0 || key.k1 != 0);
  EXPECT_EQ(&key, &process_hash_key());
  EXPECT_EQ(keyed_hash("tool_call"), siphash13(key, "tool_call"));
  EXPECT_NE(keyed_hash("tool_call"), siphash13(HashKey{}, "tool_call"));
  // A word hashes as its eight little-endian bytes, never as itself.
  EXPECT_EQ(keyed_hash_u64(0x0807060504030201ULL), keyed_hash(std::string_view("\x01\x02\x03\x04\x05\x06\x07\x08", 8)));
  EXPECT_EQ(KeyedHasher().update_u64(7).digest(), keyed_hash_u64(7));
  EXPECT_NE(keyed_hash_u64(1) & 0xffff, 1u);
  // Lengths are part of the digest: "a" and "a\0" differ.
  EXPECT_NE(keyed_hash(std::string_view("a", 1)), keyed_hash(std::string_view("a\0", 2)));
  // Transparent look-up of a string map by a view.
  KeyedStringMap<int> map{{"name", 1}};
  EXPECT_EQ(map.find(std::string_view("name"))->second, 1);
}

}  // namespace
}  // namespace tavllm
