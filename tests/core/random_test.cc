/*
 * Checks SeededRandom against values taken from CPython's random module for the same seeds. It
 * covers the raw 32-bit outputs, draw_bits keeping the top bits of one output, below rejecting
 * out-of-range draws, and sample_positions on both its small-population pool path and its set
 * path. It also covers sample mapping positions onto elements and the error for an oversized
 * sample. Each test builds a fresh generator, so every expectation depends only on the seed and
 * the order of calls.
 */
#include "core/random.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/errors.h"

// Expected values were produced by CPython 3.11's random module:
// random.Random(seed).getrandbits(32) and random.Random(seed).sample(range(n), k).
namespace tavllm {
namespace {

TEST(SeededRandomTest, FirstOutputsMatchReference) {
  struct Case {
    int64_t seed;
    std::vector<uint32_t> first;
  };
  // Seeds are read by absolute value, so 42 and -42, or INT64_MAX and -INT64_MAX, give the same
  // outputs. INT64_MIN checks that taking the magnitude 2**63 does not overflow.
  const Case cases[] = {
      {.seed = 42, .first = {2746317213U, 478163327U, 107420369U}},
      {.seed = -42, .first = {2746317213U, 478163327U, 107420369U}},  // |seed|
      {.seed = 0, .first = {3626764237U, 1654615998U, 3255389356U}},  // one zero word
      {.seed = 1, .first = {577090037U, 2444712010U, 3639700191U}},
      {.seed = 4294967296, .first = {485306839U, 1508871100U}},  // 2**32: words {0, 1}
      {.seed = 4294967301, .first = {675479763U, 2085189291U, 1213270837U}},
      {.seed = 1099511627899, .first = {4053542138U, 1848172766U, 16144985U}},
      {.seed = INT64_MAX, .first = {1359979423U, 2819855560U, 2711238091U}},
      {.seed = -INT64_MAX, .first = {1359979423U, 2819855560U, 2711238091U}},
      {.seed = INT64_MIN, .first = {2377109768U, 1691753470U}},  // |seed| = 2**63, no overflow
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seed);
    SeededRandom r(c.seed);
    std::vector<uint32_t> got;
    for (size_t i = 0; i < c.first.size(); ++i) got.push_back(r.next_u32());
    EXPECT_EQ(got, c.first);
  }
}

// Each draw uses one fresh output and keeps its top bits. For seed 42 the outputs are 2746317213,
// 478163327 and 107420369. 2746317213 >> 31 = 1, 478163327 >> 25 = 14, and 107420369 >> 16 = 1639.
// A request for more than 32 bits throws ValueError.
TEST(SeededRandomTest, DrawsTakeTheTopBits) {
  SeededRandom r(42);
  EXPECT_EQ(r.draw_bits(1), 1U);
  EXPECT_EQ(r.draw_bits(7), 14U);
  EXPECT_EQ(r.draw_bits(16), 1639U);
  EXPECT_EQ(r.draw_bits(31), 1592467581U);
  EXPECT_THROW(r.draw_bits(33), ValueError);
}

TEST(SeededRandomTest, BelowRejectsAndConsumesLikeReference) {
  SeededRandom r(42);
  std::vector<uint32_t> got;
  for (uint32_t m : {1U, 2U, 3U, 7U, 100U, 2147483648U, 4294967295U}) got.push_back(r.below(m));
  EXPECT_EQ(got, (std::vector<uint32_t>{0, 0, 2, 2, 31, 958682846, 599310825}));

  // below(1) is not free: for seed 42 the first output's top bit is 1, so it
  // takes two outputs to reach 0.
  SeededRandom s(42);
  EXPECT_EQ(s.below(1), 0U);
  // The first two outputs, 2746317213 and 478163327, were each cut to their top bit, giving 1
  // (rejected) and then 0 (accepted). So the third output comes next.
  EXPECT_EQ(s.next_u32(), 107420369U);
}

// Threshold worked example: with k = 6, 3k = 18, and the smallest power of four at least 18 is 64,
// so the threshold is 85. n = 85 then takes the pool path and n = 86 the set path. For k = 4 both
// paths give {7, 18, 17, 4} for seed 3.
TEST(SeededRandomTest, SampleMatchesReferenceOnBothPaths) {
  struct Case {
    int64_t seed;
    size_t n;
    size_t k;
    std::vector<size_t> expected;
  };
  // Threshold: 21, plus the smallest power of four >= 3k when k > 5.
  const Case cases[] = {
      // pool path (n <= threshold)
      {.seed = 42, .n = 10, .k = 5, .expected = {1, 0, 4, 9, 6}},
      {.seed = 42, .n = 21, .k = 21, .expected = {20, 3, 0, 8, 7, 16, 2, 11, 1, 10, 17, 12, 6, 18, 15, 13, 9, 4, 14, 5, 19}},
      {.seed = 0, .n = 5, .k = 3, .expected = {3, 4, 0}},
      {.seed = 7, .n = 1, .k = 1, .expected = {0}},
      {.seed = 5, .n = 7, .k = 0, .expected = {}},
      {.seed = -3, .n = 20, .k = 10, .expected = {7, 18, 17, 4, 11, 14, 9, 19, 10, 13}},
      {.seed = 3, .n = 21, .k = 4, .expected = {7, 18, 17, 4}},
      {.seed = 99, .n = 28, .k = 6, .expected = {12, 27, 6, 19, 5, 7}},
      {.seed = 11, .n = 85, .k = 6, .expected = {57, 71, 59, 84, 65, 75}},  // n == threshold
      {.seed = 4294967301, .n = 30, .k = 6, .expected = {5, 15, 9, 19, 0, 11}},
      {.seed = 4294967296, .n = 50, .k = 7, .expected = {7, 22, 26, 1, 46, 39, 21}},
      // set path (n > threshold)
      {.seed = 3, .n = 22, .k = 4, .expected = {7, 18, 17, 4}},
      {.seed = 1, .n = 22, .k = 4, .expected = {4, 18, 2, 8}},
      {.seed = 99, .n = 30, .k = 5, .expected = {12, 6, 19, 5, 7}},
      {.seed = 11, .n = 86, .k = 6, .expected = {57, 71, 59, 65, 75, 24}},  // threshold + 1
      {.seed = 42, .n = 1000, .k = 5, .expected = {654, 114, 25, 759, 281}},
      {.seed = 0, .n = 1000, .k = 3, .expected = {864, 394, 776}},
      {.seed = 42,
       .n = 100000,
       .k = 10,
       .expected = {83810, 14592, 3278, 97196, 36048, 32098, 29256, 18289, 96530, 13434}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("seed " + std::to_string(c.seed) + " n " + std::to_string(c.n) + " k " + std::to_string(c.k));
    SeededRandom r(c.seed);
    EXPECT_EQ(r.sample_positions(c.n, c.k), c.expected);
  }
}

// 3k = 300 rounds up to the power of four 1024, so the threshold is 1045, well above n = 500.
TEST(SeededRandomTest, LargeSampleOnPoolPath) {
  // k = 100 lifts the threshold to 21 + 1024, so n = 500 uses the pool.
  const std::vector<size_t> expected = {
      26,  137, 44,  393, 208, 136, 55,  429, 461, 447, 19,  194, 274, 287, 170, 174, 436, 499, 81,  69,
      172, 486, 485, 359, 125, 83,  0,   463, 223, 396, 497, 449, 305, 193, 35,  3,   161, 374, 229, 52,
      22,  47,  341, 72,  64,  404, 10,  149, 220, 293, 244, 135, 240, 428, 18,  496, 156, 175, 267, 410,
      247, 105, 420, 311, 327, 269, 289, 414, 472, 6,   203, 444, 330, 262, 222, 350, 275, 326, 407, 457,
      467, 248, 266, 342, 214, 191, 261, 16,  386, 427, 92,  371, 42,  249, 336, 134, 87,  171, 479, 283};
  SeededRandom r(123);
  EXPECT_EQ(r.sample_positions(500, 100), expected);
}

TEST(SeededRandomTest, SampleOfElementsAndErrors) {
  SeededRandom r(42);
  const std::vector<std::string> population = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"};
  // sample picks positions as sample_positions does and returns the elements there. For seed 42
  // and ten elements, positions {1, 0, 4, 9, 6} become b, a, e, j, g.
  EXPECT_EQ(r.sample(population, 5), (std::vector<std::string>{"b", "a", "e", "j", "g"}));

  SeededRandom s(1);
  try {
    // Asking for more items than the population holds throws ValueError with the message checked
    // below. By contrast, k = 0 from n = 0 is allowed and gives an empty result.
    s.sample_positions(3, 4);
    FAIL() << "expected ValueError";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Sample larger than population or is negative");
  }
  EXPECT_TRUE(s.sample_positions(0, 0).empty());
}

}  // namespace
}  // namespace tavllm
