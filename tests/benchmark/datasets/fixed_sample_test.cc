/*
 * Checks stratified_draw, which picks item positions spread across groups read from an item key,
 * and fixed_sample. fixed_sample draws once, stores the chosen positions as a JSON file named
 * after n, and on later calls applies that file whatever the seed. The helpers build items with
 * given group values and run draws from a fresh seed. The reference draws come from a data file.
 */
#include "benchmark/datasets/fixed_sample.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "benchmark/datasets/item_files.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/log.h"
#include "support/temp_dir.h"

namespace tavllm::datasets {
namespace {

// Item i gets {"id": i} and, unless groups[i] is null, groups[i] under key; a null leaves the key
// out, so the fallback group applies.
Json items_with(const Json& groups, const std::string& key = "subject") {
  Json items = Json::array();
  for (size_t i = 0; i < groups.size(); ++i) {
    Json item = {{"id", i}};
    if (!groups[i].is_null()) item[key] = groups[i];
    items.push_back(item);
  }
  return items;
}

// Seeds a fresh SeededRandom on each call, so equal arguments give equal draws; the comparisons
// below rely on this.
std::vector<size_t> draw(const Json& items, size_t n, int64_t seed, const Json& fallback = "other") {
  SeededRandom random(seed);
  return stratified_draw(items, n, random, "subject", fallback);
}

// Each case gives groups, n, seed and the exact positions expected; requiring at least five cases
// keeps an empty or truncated file from passing.
TEST(StratifiedDraw, MatchesTheReferenceDraws) {
  const Json cases = parse_json(fs::read_file(TAVLLM_TEST_DATA_DIR "/sample_goldens.json"));
  ASSERT_GE(cases.size(), 5u);
  for (const Json& c : cases) {
    SCOPED_TRACE(c["name"].get<std::string>());
    const auto positions = draw(items_with(c["groups"]), c["n"].get<size_t>(), c["seed"].get<int64_t>());
    EXPECT_EQ(positions, c["positions"].get<std::vector<size_t>>());
  }
}

TEST(StratifiedDraw, GroupsAndQuotas) {
  // 57 groups of at least 8 and n = 500: 8 each, then a top-up of 44.
  Json groups = Json::array();
  for (int i = 0; i < 57 * 10; ++i) groups.push_back("s" + std::to_string(i % 57));
  const auto positions = draw(items_with(groups), 500, 42);
  EXPECT_EQ(positions.size(), 500u);
  EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
  EXPECT_EQ(std::adjacent_find(positions.begin(), positions.end()), positions.end());

  // n = 10 with 57 groups: one each, the ten smallest remain.
  const auto ten = draw(items_with(groups), 10, 42);
  EXPECT_EQ(ten.size(), 10u);
  for (size_t position : ten) EXPECT_LT(position, 57u * 10);

  // n at or above the count takes everything; n = 0 nothing.
  EXPECT_EQ(draw(items_with({"a", "b", "a"}), 5, 1), (std::vector<size_t>{0, 1, 2}));
  EXPECT_TRUE(draw(items_with({"a", "b", "a"}), 0, 1).empty());
  EXPECT_TRUE(draw(Json::array(), 5, 1).empty());
}

TEST(StratifiedDraw, GroupKeysCompareByValue) {
  // The draw depends only on the grouping, so equal draws show equal groupings.
  const struct {
    const char* name;
    Json groups;
    Json same_as;
  } cases[] = {
      {"missing joins the default group", {nullptr, "other", "z", nullptr, "other", "z", "z"},
       {"other", "other", "z", "other", "other", "z", "z"}},
      {"1, 1.0 and true are one key; \"1\" another", {1, 1.0, "1", true, 2, "1", 2},
       {"k", "k", "j", "k", "m", "j", "m"}},
      {"maps compare regardless of member order", {{{"a", 1}, {"b", 2}}, "x", {{"b", 2}, {"a", 1}}, "x"},
       {"k", "x", "k", "x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t n : {1, 2, 3, 5}) {
      EXPECT_EQ(draw(items_with(c.groups), n, 11), draw(items_with(c.same_as), n, 11));
    }
  }
  SeededRandom random(1);
  // Items must be maps, so the bare number 1 raises TypeError.
  EXPECT_THROW(stratified_draw(Json::array({1}), 1, random, "subject", "other"), TypeError);
}

// Each run uses sample_N.json in a fresh temp dir, so a file stored for one n never affects
// another n; words is the prefix of the log lines.
class FixedSampleTest : public ::testing::Test {
 protected:
  Json run(const Json& items, int64_t n, int64_t seed, bool whole = false) {
    return fixed_sample(items, dir_ / ("sample_" + std::to_string(n) + ".json"), n, seed,
                        {.group_key = "subject", .default_group = "other", .whole_list_when_enough = whole,
                         .words = "QUIZ"},
                        log::get("benchmark.datasets.quiz"));
  }
  std::string index_file(int64_t n) { return fs::read_file(dir_ / ("sample_" + std::to_string(n) + ".json")); }

  testing::TempDir dir_{"fixed_sample"};
};

// The second call, with seed 99, returns the first draw because it reads the stored file; the log
// shows one save and then one reuse.
TEST_F(FixedSampleTest, DrawIsStoredAndReusedWhateverTheSeed) {
  const Json items = items_with({"a", "b", "a", "c", "b", "a", "a", "c"});
  log::Capture capture;
  const Json first = run(items, 4, 1);
  EXPECT_EQ(first.size(), 4u);
  const Json stored = parse_json(index_file(4));
  EXPECT_EQ(items_at(items, stored.get<std::vector<size_t>>()), first);
  EXPECT_EQ(run(items, 4, 99), first);
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{"QUIZ: sampled 4 items, saved indices.",
                                                          "QUIZ: using fixed sample of 4 items."}));
}

// When n is at least the item count, every position is stored; n = 0 and an empty list both store
// "[]".
TEST_F(FixedSampleTest, EdgeCases) {
  const Json items = items_with({"a", "b", "a"});
  EXPECT_EQ(run(items, 10, 1), items);  // every item, and the file lists them all
  EXPECT_EQ(index_file(10), "[0, 1, 2]");
  EXPECT_EQ(run(items, 0, 1), Json::array());
  EXPECT_EQ(index_file(0), "[]");
  EXPECT_EQ(run(Json::array(), 5, 1), Json::array());
  EXPECT_EQ(index_file(5), "[]");

  // The loaders that hand out the whole list write and log nothing then.
  log::Capture capture;
  // With whole_list_when_enough and n at least the count, the list comes back as it is, with no
  // file and no log; at n = 2 of 3 items a draw still happens.
  EXPECT_EQ(run(items, 3, 1, /*whole=*/true), items);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "sample_3.json"));
  EXPECT_TRUE(capture.messages().empty());
  EXPECT_EQ(run(items, 2, 1, /*whole=*/true).size(), 2u);
}

// A stored file is applied as read: order and duplicates are kept, an out-of-range position raises
// IndexError, and malformed JSON raises JsonDecodeError; a negative n gives ValueError and a null
// item list TypeError.
TEST_F(FixedSampleTest, StoredFilesAreAppliedAsTheyAre) {
  const Json items = items_with({"a", "b", "c"});
  fs::write_file_atomic(dir_ / "sample_7.json", "[2, 0, 2]");
  EXPECT_EQ(run(items, 7, 1), Json({items[2], items[0], items[2]}));
  fs::write_file_atomic(dir_ / "sample_8.json", "[3]");
  EXPECT_THROW(run(items, 8, 1), IndexError);
  fs::write_file_atomic(dir_ / "sample_9.json", "[1,");
  EXPECT_THROW(run(items, 9, 1), JsonDecodeError);
  EXPECT_THROW(run(items, 9, 1), JsonDecodeError);  // never rewritten
  EXPECT_THROW(run(items, -1, 1), ValueError);
  EXPECT_THROW(run(nullptr, 2, 1), TypeError);
}

}  // namespace
}  // namespace tavllm::datasets
