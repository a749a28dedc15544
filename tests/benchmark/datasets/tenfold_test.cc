/*
 * Checks how TenfoldDataset's _convert turns rows into chat items. The question, a blank line, the
 * lettered options and "Answer:" form the user message; category or subject gives the subject, and
 * src gives the difficulty. The answer letter or answer_index gives ground_truth. When neither
 * settles it, the item gets A and the tenfold logger records a warning naming the item's index.
 */
#include "benchmark/datasets/tenfold.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "core/errors.h"
#include "core/log.h"
#include "core/text.h"
#include "sha256.h"

namespace tavllm::datasets {
namespace {

// Returns the options o0, o1 and so on, up to count minus one.
Json options_of(int count) {
  Json options = Json::array();
  for (int j = 0; j < count; ++j) options.push_back("o" + std::to_string(j));
  return options;
}

TEST(TenfoldPrompt, SystemPromptIsPinned) {
  // The prompt is read from an instance. Its counts and hash pin the exact text, and the search
  // looks for a literal backslash followed by n, not a newline.
  const std::string prompt = TenfoldDataset()._system_prompt;
  EXPECT_EQ(text::length(prompt), 596u);
  EXPECT_EQ(std::count(prompt.begin(), prompt.end(), '\n'), 8);
  EXPECT_EQ(std::count(prompt.begin(), prompt.end(), '\\'), 6);
  EXPECT_NE(prompt.find("\\nLet me analyze"), std::string::npos);
  EXPECT_EQ(testing::sha256_hex(prompt), "8cbb4c8b85f0de513a152330c699215ff6ea536c7c067ff647432468b0fe1e46");
  EXPECT_EQ(TENFOLD_SUBJECTS.size(), 14u);
  EXPECT_EQ(TENFOLD_SUBJECTS.back(), "other");
}

// Seven filler rows put the real row at index 7. Ids are padded to five digits here.
TEST(TenfoldConvert, WorkedExample) {
  Json rows = Json::array();
  for (int i = 0; i < 7; ++i) rows.push_back({{"options", {"x", "y"}}, {"answer", "A"}});
  rows.push_back({{"question", "Which planet is closest to the Sun?"},
                  {"options", {"Venus", "Mercury", "Earth", "Mars"}},
                  {"answer", "B"},
                  {"answer_index", 1},
                  {"category", "physics"},
                  {"src", "astro-7"}});
  TenfoldDataset loader;
  const Json items = loader._convert(rows);
  // There is no header or few-shot prefix, and a blank line separates the question from its
  // options.
  const std::string user = "Which planet is closest to the Sun?\n\nA. Venus\nB. Mercury\nC. Earth\nD. Mars\nAnswer:";
  EXPECT_EQ(user.size(), 81u);
  const Json golden = {{"item_id", "tenfold_00007"},
                       {"subject", "physics"},
                       {"difficulty", "astro-7"},
                       {"messages",
                        {{{"role", "system"}, {"content", loader._system_prompt}}, {{"role", "user"}, {"content", user}}}},
                       {"ground_truth", "B"},
                       {"options", {{"A", "Venus"}, {"B", "Mercury"}, {"C", "Earth"}, {"D", "Mars"}}}};
  EXPECT_EQ(dump_json(items[7]), dump_json(golden));
  EXPECT_EQ(items[0]["item_id"], "tenfold_00000");
}

// The answer is upper-cased and used when it is one letter of A to J that has an option. Otherwise
// an integer or boolean answer_index within both the options and the ten letters is used;
// otherwise A, with a warning. So "E" with four options falls to index 2 (C), and "c" beats index
// 0. Dotless i upper-cases to I, which counts with nine options but not with eight. Text or float
// indexes, a digit answer and index 10 all warn.
TEST(TenfoldConvert, GroundTruthRules) {
  const struct {
    const char* name;
    int options;
    Json answer;       // null: key absent
    Json answer_index;  // null: key absent
    const char* truth;
    bool warning;
  } cases[] = {
      {"b with three options", 3, "b", nullptr, "B", false},
      {"E is not a letter of four", 4, "E", 2, "C", false},
      {"two characters", 4, "AB", 1, "B", false},
      {"empty answer, index 3", 4, "", 3, "D", false},
      {"no index", 4, "", nullptr, "A", true},
      {"index past the options", 4, "", 4, "A", true},
      {"index given as text", 4, "", "2", "A", true},
      {"dotless i upper-cases to I", 9, "\u0131", nullptr, "I", false},
      {"dotless i with eight options", 8, "\u0131", 5, "F", false},
      {"boolean index", 4, "", true, "B", false},
      {"float index", 4, "", 1.0, "A", true},
      {"index past the ten letters", 12, "", 10, "A", true},
      {"no options, no answer", 0, nullptr, nullptr, "A", true},
      {"digit answer", 4, "2", nullptr, "A", true},
      {"lower c", 4, "c", 0, "C", false},
  };
  TenfoldDataset loader;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json row = {{"question", "q"}, {"options", options_of(c.options)}};
    if (!c.answer.is_null()) row["answer"] = c.answer;
    if (!c.answer_index.is_null()) row["answer_index"] = c.answer_index;
    log::Capture capture;
    // Each case follows an empty row, so the warning under test names item 1 rather than item 0.
    const Json items = loader._convert(Json::array({Json::object(), row}));
    EXPECT_EQ(items[1]["ground_truth"], c.truth);
    const auto records = capture.records("benchmark.datasets.tenfold");
    // The empty first row always warns (item 0); this row's warning names item 1.
    ASSERT_GE(records.size(), 1u);
    EXPECT_EQ(records.size() == 2, c.warning);
    if (c.warning) {
      EXPECT_EQ(records.back().message, "Could not determine ground truth for item 1");
    }
  }
}

// Twelve options get the letters A to J and then Opt10 and Opt11. The options object keeps them in
// that order.
TEST(TenfoldConvert, OptionsSubjectsAndDifficulty) {
  TenfoldDataset loader;
  const Json items = loader._convert({{{"options", options_of(12)}, {"answer", "A"}},
                                      {{"category", "law"}, {"subject", "x"}, {"src", 7}},
                                      {{"subject", "x"}},
                                      {{"category", nullptr}},
                                      Json::object()});
  const std::string user = items[0]["messages"][1]["content"];
  EXPECT_TRUE(text::ends_with(user, "I. o8\nJ. o9\nOpt10. o10\nOpt11. o11\nAnswer:"));
  std::vector<std::string> keys;
  for (const auto& [key, value] : items[0]["options"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "Opt10", "Opt11"}));
  // category wins over subject, and a numeric src is written as text.
  EXPECT_EQ(items[1]["subject"], "law");
  EXPECT_EQ(items[1]["difficulty"], "7");
  EXPECT_EQ(items[2]["subject"], "x");
  // A category given as null is used as it is. The subject falls back to "other" only when neither
  // key is present.
  EXPECT_TRUE(items[3]["subject"].is_null());
  EXPECT_EQ(items[4]["subject"], "other");
  EXPECT_EQ(items[4]["difficulty"], "");
  // An empty row gives an empty question before the blank line, no options and an empty
  // difficulty.
  EXPECT_EQ(items[4]["messages"][1]["content"], "\n\nAnswer:");
  EXPECT_EQ(items[4]["options"], Json::object());

  // A row that is not an object, options given as text and rows given as an object all raise
  // TypeError.
  EXPECT_THROW(loader._convert({1}), TypeError);
  EXPECT_THROW(loader._convert({{{"options", "abc"}}}), TypeError);
  EXPECT_THROW(loader._convert(Json::object()), TypeError);
}

}  // namespace
}  // namespace tavllm::datasets
