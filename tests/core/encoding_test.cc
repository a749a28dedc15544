/*
 * Checks the encoding helpers against fixed answers. These cover lenient base64 decoding over a
 * table of edge cases, a round trip over every byte value, padded encoding and two MD5 digests.
 * They also cover the shape and uniqueness of random version-4 ids made on several threads, and
 * percent-encoding of everything outside the unreserved set.
 */
#include "core/encoding.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tavllm::encoding {
namespace {

// Expected results are those of CPython 3.11's base64.b64decode(s) (not
// validating); nullopt where it raises binascii.Error.
TEST(Base64DecodeTest, LenientRulesMatchReference) {
  struct Case {
    const char* input;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {.input = "", .expected = ""},
      {.input = "YWJj", .expected = "abc"},
      {.input = "YWI=", .expected = "ab"},
      {.input = "YQ==", .expected = "a"},
      {.input = "aGVsbG8gd29ybGQ=", .expected = "hello world"},
      // characters outside the alphabet are skipped
      {.input = "\nYWJj\n", .expected = "abc"},
      {.input = "Y Q = =", .expected = "a"},
      {.input = "YW\tJj!", .expected = "abc"},
      {.input = "YWJ-j_", .expected = "abc"},  // URL-safe letters are not the alphabet
      // padding ends the data; whatever follows is ignored
      {.input = "YQ==YQ==", .expected = "a"},
      {.input = "YQ==YWJj", .expected = "a"},
      {.input = "Zm9vYg==Zm9v", .expected = "foob"},
      {.input = "YQ===", .expected = "a"},
      {.input = "YQ=\n=", .expected = "a"},
      {.input = "YWJ=Y=", .expected = "ab"},
      // '=' before the third character of a group, or not completing it, is skipped
      {.input = "=YWJj", .expected = "abc"},
      {.input = "YW=Jj", .expected = "abc"},
      {.input = "YWJj====", .expected = "abc"},
      {.input = "Zm9v=", .expected = "foo"},
      {.input = "====", .expected = ""},
      {.input = "YW=JjYW==", .expected = "abca"},
      // unused low bits are not checked
      {.input = "YX==", .expected = "a"},
      // incomplete groups fail
      {.input = "YQ", .expected = std::nullopt},
      {.input = "YQ=", .expected = std::nullopt},
      {.input = "YWI", .expected = std::nullopt},
      {.input = "YQ=a", .expected = std::nullopt},
      {.input = "Y===", .expected = std::nullopt},
      {.input = "YWJjZ", .expected = std::nullopt},
      {.input = "YW=JjYW=", .expected = std::nullopt},  // the stray '=' reset the pad count
  };
  // A nullopt expected value means the input must be rejected, not decoded to something.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(base64_decode(c.input), c.expected);
  }
}

TEST(Base64DecodeTest, BinaryRoundTrip) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // Lengths 0 to 4 hit every remainder mod 3, so inputs needing no, two and one '=' all occur. 256
  // holds every byte value, 0x00 and bytes above 0x7f included.
  for (size_t len : {0, 1, 2, 3, 4, 255, 256}) {
    SCOPED_TRACE(len);
    const std::string bytes = all.substr(0, len);
    EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes);
  }
}

TEST(Base64EncodeTest, PaddingAndAlphabet) {
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foo"), "Zm9v");
  EXPECT_EQ(base64_encode("foob"), "Zm9vYg==");
  // 0x00 0xFF 0xFE splits into the 6-bit groups 0, 15, 63 and 62, which read A, P, / and +.
  EXPECT_EQ(base64_encode(std::string("\x00\xff\xfe", 3)), "AP/+");
}

TEST(Md5Test, KnownDigests) {
  EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(md5_hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Uuid4Test, FormatVersionVariantAndUniquenessAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 250;
  // Each thread fills its own vector, so no push_back is shared; the joins below come before any
  // reading.
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&made, t] {
      for (int i = 0; i < kPerThread; ++i) made[t].push_back(uuid4_hex());
    });
  }
  for (auto& th : threads) th.join();

  std::set<std::string> seen;
  for (const auto& list : made) {
    for (const auto& id : list) {
      ASSERT_EQ(id.size(), 32U) << id;
      EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
      // Without dashes, index 12 is the first digit of the third group.
      EXPECT_EQ(id[12], '4') << id;                                      // version
      // Index 16 starts the fourth group, whose top two bits leave only 8, 9, a or b.
      EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos) << id;  // variant 10xx
      seen.insert(id);
    }
  }
  // All 1000 ids staying distinct in the set means none repeated, within or across threads.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kPerThread));
}

// Each byte outside letters, digits and -_.~ becomes % and two upper-case hex digits, so a
// two-byte UTF-8 character gives two escapes.
TEST(PercentEncodeTest, OnlyUnreservedCharactersStay) {
  EXPECT_EQ(percent_encode("cais/mmlu"), "cais%2Fmmlu");
  EXPECT_EQ(percent_encode("A-z_0.9~"), "A-z_0.9~");
  EXPECT_EQ(percent_encode("a b&c=d?%"), "a%20b%26c%3Dd%3F%25");
  EXPECT_EQ(percent_encode("\xc3\xa9"), "%C3%A9");
  EXPECT_EQ(percent_encode(""), "");
}

}  // namespace
}  // namespace tavllm::encoding
