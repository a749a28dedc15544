/*
 * Checks normalize_stop, which turns an absent, single or list stop value into a list, and
 * merge_stop_sequences, which puts the configured sequences before the requested ones. Both drop
 * empty texts; normalize_stop keeps repeats, while merge_stop_sequences keeps only the first
 * occurrence of each sequence.
 */
#include "promptcraft/stops.h"

#include <gtest/gtest.h>

namespace tavllm::promptcraft {
namespace {

using Stops = std::vector<std::string>;

TEST(NormalizeStop, KeepsNonEmptyTextsInOrder) {
  struct Case {
    const char* label;
    std::optional<StopValue> stop;
    Stops expected;
  };
  // A single text keeps its surrounding spaces; from a list only the empty entries go, and the
  // repeats stay.
  const Case cases[] = {
      {.label = "absent", .stop = std::nullopt, .expected = {}},
      {.label = "empty text", .stop = std::string(), .expected = {}},
      {.label = "text", .stop = std::string(" S "), .expected = {" S "}},
      {.label = "list", .stop = Stops{"", "S", "U", "S"}, .expected = {"S", "U", "S"}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.label);
    EXPECT_EQ(normalize_stop(test.stop), test.expected);
  }
}

TEST(MergeStopSequences, ConfiguredFirstNoEmptiesNoRepeats) {
  struct Case {
    Stops config;
    std::optional<StopValue> request;
    Stops expected;
  };
  // Repeats inside the configured list are removed too, with the first occurrence keeping its
  // place: {U, S, U} merged with {S, T} gives {U, S, T}.
  const Case cases[] = {
      {.config = {"S", ""}, .request = std::string("S"), .expected = {"S"}},
      {.config = {"S"}, .request = Stops{"U", "U"}, .expected = {"S", "U"}},
      {.config = {"S"}, .request = Stops{"U", "S"}, .expected = {"S", "U"}},
      {.config = {}, .request = std::nullopt, .expected = {}},
      {.config = {"U", "S", "U"}, .request = Stops{"S", "T"}, .expected = {"U", "S", "T"}},
      // Exact comparison: case and white space make different sequences.
      {.config = {"S"}, .request = Stops{"s", " S"}, .expected = {"S", "s", " S"}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(::testing::PrintToString(test.expected));
    EXPECT_EQ(merge_stop_sequences(test.config, test.request), test.expected);
  }
}

TEST(MergeStopSequences, ManyLongSequencesSurviveReallocation) {
  // Sequences longer than the small-string buffer and enough of them to make
  // the result grow several times; repeats must still be found.
  Stops config;
  // i % 150 makes entries 150 to 199 repeat 0 to 49, and merging the list with itself repeats all
  // 200 again, leaving 150 distinct sequences in first-seen order.
  for (int i = 0; i < 200; ++i) config.push_back("stop-sequence-number-" + std::to_string(i % 150));
  const Stops merged = merge_stop_sequences(config, config);
  ASSERT_EQ(merged.size(), 150u);
  EXPECT_EQ(merged.front(), "stop-sequence-number-0");
  EXPECT_EQ(merged.back(), "stop-sequence-number-149");
}

}  // namespace
}  // namespace tavllm::promptcraft
