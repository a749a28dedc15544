/*
 * Checks how QuizDataset turns one subject's rows into chat items. The dev rows become worked
 * shots in a shared prefix, each test row is appended as an open question, and its answer key
 * becomes a letter in ground_truth. The tests pin the system prompt, the exact prompt layout, the
 * answer-key rules, option labels past D, zero-padded ids, dev-example extraction, type errors and
 * the cache paths. Most expected values are compared as dumped JSON text, so key order matters.
 */
#include "benchmark/datasets/quiz.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "core/errors.h"
#include "core/log.h"
#include "core/text.h"
#include "sha256.h"

namespace tavllm::datasets {
namespace {

// Builds a row with the three keys in this order and moves the values in.
Json row(Json question, Json choices, Json answer) {
  return {{"question", std::move(question)}, {"choices", std::move(choices)}, {"answer", std::move(answer)}};
}

// Joins without a trailing newline, so the expected text ends at the final "Answer:".
std::string join_lines(const std::vector<std::string>& lines) { return text::join(lines, "\n"); }

// The length, the counts and the hash together pin the prompt exactly, so any edit to it fails
// here. The subject list must stay at 57 names in sorted order.
TEST(QuizPrompt, SystemPromptIsPinned) {
  const std::string_view prompt = QuizDataset::_SYSTEM_PROMPT;
  EXPECT_EQ(text::length(prompt), 406u);
  EXPECT_EQ(std::count(prompt.begin(), prompt.end(), '\n'), 8);
  EXPECT_EQ(std::count(prompt.begin(), prompt.end(), '\\'), 4);
  EXPECT_EQ(testing::sha256_hex(prompt), "cacb20e0df84ae0bcd7cd3e45d4943157f4a6e62d0b6024477ff60e8feb00f4d");
  EXPECT_EQ(QUIZ_SUBJECTS.size(), 57u);
  EXPECT_TRUE(std::is_sorted(QUIZ_SUBJECTS.begin(), QUIZ_SUBJECTS.end()));
}

TEST(QuizConvert, WorkedExample) {
  QuizDataset loader;
  const Json dev = {{{"question", "What is the SI unit of force?"},
                     {"choices", {"joule", "newton", "watt", "pascal"}},
                     {"answer", "B"}},
                    {{"question", "Light travels fastest in"},
                     {"choices", {"water", "glass", "vacuum", "air"}},
                     {"answer", "C"}}};
  Json test = Json::array();
  // Seven filler rows put the real question at index 7, which gives the id suffix 0007.
  for (int i = 0; i < 7; ++i) test.push_back(row("filler", {"a", "b", "c", "d"}, 1));
  test.push_back(row("What is the SI unit of power?", {"watt", "volt", "ohm", "tesla"}, 0));
  const Json items = loader._convert({{"test", test}}, "college_physics", dev);
  ASSERT_EQ(items.size(), 8u);
  // The expected text has a header with the subject's underscores turned into spaces, then a blank
  // line. Each shot ends with a blank line, one more blank line follows the shots, and the open
  // question ends at "Answer:" with no newline.
  const std::string expected = join_lines({
      "The following are multiple choice questions (with answers) about college physics.",
      "",
      "Question: What is the SI unit of force?",
      "A. joule",
      "B. newton",
      "C. watt",
      "D. pascal",
      "Answer: \\boxed{B}",
      "",
      "Question: Light travels fastest in",
      "A. water",
      "B. glass",
      "C. vacuum",
      "D. air",
      "Answer: \\boxed{C}",
      "",
      "",
      "Question: What is the SI unit of power?",
      "A. watt",
      "B. volt",
      "C. ohm",
      "D. tesla",
      "Answer:",
  });
  // Pins the total length of the expected text.
  EXPECT_EQ(expected.size(), 348u);
  Json golden = {{"item_id", "quiz_college_physics_0007"},
                 {"subject", "college_physics"},
                 {"difficulty", ""},
                 {"messages",
                  {{{"role", "system"}, {"content", std::string(QuizDataset::_SYSTEM_PROMPT)}},
                   {{"role", "user"}, {"content", expected}}}},
                 {"ground_truth", "A"},
                 {"options", {{"A", "watt"}, {"B", "volt"}, {"C", "ohm"}, {"D", "tesla"}}}};
  // The row's integer answer 0 gives ground_truth A, and difficulty is empty for this dataset.
  EXPECT_EQ(dump_json(items[7]), dump_json(golden));
  // Every item of a subject begins with the same prefix.
  const std::string prefix = loader._build_few_shot_prefix("college_physics", dev);
  EXPECT_TRUE(text::starts_with(items[0]["messages"][1]["content"].get<std::string>(), prefix));
}

// Integers and booleans are used as the index as they are. A one-character string counts when it
// is a letter A to D in either case, or a decimal digit, including non-ASCII digits such as
// Arabic-Indic three. Anything else gives 0, including "10", " B", floats, null and lists. The
// ground truth is the letter of the index when it lies in 0 to 3, otherwise A, so 7, -1 and 4 all
// give A.
TEST(QuizConvert, AnswerKeys) {
  const struct {
    const char* name;
    Json key;
    int64_t index;
    const char* truth;
  } cases[] = {
      {"2", 2, 2, "C"},          {"7", 7, 7, "A"},          {"-1", -1, -1, "A"},       {"4", 4, 4, "A"},
      {"true", true, 1, "B"},    {"false", false, 0, "A"},  {"b", "b", 1, "B"},        {"D", "D", 3, "D"},
      {"3 as text", "3", 3, "D"}, {"0 as text", "0", 0, "A"}, {"E", "E", 0, "A"},       {"x", "x", 0, "A"},
      {"10", "10", 0, "A"},      {"blank and B", " B", 0, "A"}, {"empty", "", 0, "A"}, {"null", nullptr, 0, "A"},
      {"2.0", 2.0, 0, "A"},      {"Arabic-Indic three", "\u0663", 3, "D"}, {"e acute", "\u00e9", 0, "A"},
      {"a list", Json::array({1}), 0, "A"}, {"one blank", " ", 0, "A"},
  };
  QuizDataset loader;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(QuizDataset::_answer_to_index(c.key), c.index);
    // Each key is also run through _convert with four choices, to check the letter it produces.
    const Json items = loader._convert({{"test", {row("q", {"a", "b", "c", "d"}, c.key)}}}, "s", Json::array());
    EXPECT_EQ(items[0]["ground_truth"], c.truth);
  }
  // A missing answer reads as the empty text.
  const Json items = loader._convert({{"test", {{{"question", "q"}}}}}, "s", Json::array());
  EXPECT_EQ(items[0]["ground_truth"], "A");
}

// Choices past the fourth are labelled Opt plus their index, and non-string choices are written as
// text. The ground-truth letter still comes only from A to D.
TEST(QuizConvert, ChoicesShotsAndIds) {
  QuizDataset loader;
  // Six choices: "Opt4", "Opt5"; the truth stays within A-D.
  Json items = loader._convert({{"test", {row("q", {"a", "b", "c", "d", "e", 6}, 3)}}}, "s", Json::array());
  const std::string user = items[0]["messages"][1]["content"];
  EXPECT_TRUE(text::ends_with(user, "Question: q\nA. a\nB. b\nC. c\nD. d\nOpt4. e\nOpt5. 6\nAnswer:"));
  EXPECT_EQ(dump_json(items[0]["options"]),
            R"({"A": "a", "B": "b", "C": "c", "D": "d", "Opt4": "e", "Opt5": "6"})");
  EXPECT_EQ(items[0]["ground_truth"], "D");

  // No choices, no dev examples: header, two empty lines, the question, "Answer:".
  items = loader._convert({{"test", {row("q", Json::array(), 0)}}}, "formal_logic", Json::array());
  EXPECT_EQ(items[0]["messages"][1]["content"],
            "The following are multiple choice questions (with answers) about formal logic.\n\n\nQuestion: q\nAnswer:");
  EXPECT_EQ(items[0]["options"], Json::object());

  // A shot without answer, question or choices.
  EXPECT_EQ(loader._build_few_shot_prefix("x", Json::array({Json::object()})),
            "The following are multiple choice questions (with answers) about x.\n\nQuestion: \nAnswer: \\boxed{}\n\n\n");

  // Ids: four digits at least, never cut.
  Json many = Json::array();
  // Every row is an empty object, so all fields take their defaults and only the ids are checked.
  // The subject keeps its underscore inside the id.
  for (int i = 0; i < 10001; ++i) many.push_back(Json::object());
  items = loader._convert({{"test", many}}, "a_b", Json::array());
  EXPECT_EQ(items[0]["item_id"], "quiz_a_b_0000");
  EXPECT_EQ(items[10000]["item_id"], "quiz_a_b_10000");
}

// A data object without a test split logs a message and returns an empty list instead of raising.
TEST(QuizConvert, MissingTestSplitAndTypeErrors) {
  QuizDataset loader;
  log::Capture capture;
  EXPECT_EQ(loader._convert({{"dev", Json::array()}}, "virology", Json::array()), Json::array());
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"No 'test' split for subject 'virology'"});
  // The dev examples must be an array: null raises TypeError even when the test split is empty.
  EXPECT_THROW(loader._convert({{"test", Json::array()}}, "s", nullptr), TypeError);
  EXPECT_THROW(loader._convert(Json::object(), "s", Json::object()), TypeError);  // checked first
  EXPECT_THROW(loader._build_few_shot_prefix("s", "x"), TypeError);
  EXPECT_THROW(loader._convert({{"test", {1}}}, "s", Json::array()), TypeError);
  // Choices given as a string instead of an array raise TypeError.
  EXPECT_THROW(loader._convert({{"test", {row("q", "abc", 0)}}}, "s", Json::array()), TypeError);
  // Both save helpers reject an argument of the wrong kind, here an array and null, with
  // TypeError.
  EXPECT_THROW(loader._save_dev_examples(Json::array()), TypeError);
  EXPECT_THROW(loader._save_processed(nullptr), TypeError);
}

// Every dev row answers 2, except row 1 (7) and row 2 (-1). Only the first five rows become
// examples, each holding both the letter and the raw index.
TEST(QuizDevExamples, FirstFiveRowsWithLetters) {
  QuizDataset loader;
  Json dev = Json::array();
  for (int i = 0; i < 7; ++i) dev.push_back(row("q" + std::to_string(i), {"a", "b"}, i == 1 ? 7 : i == 2 ? -1 : 2));
  const Json examples = loader._extract_dev_examples({{"dev", dev}}, "s");
  ASSERT_EQ(examples.size(), 5u);
  EXPECT_EQ(dump_json(examples[0]), R"({"question": "q0", "choices": ["a", "b"], "answer": "C", "answer_idx": 2})");
  EXPECT_EQ(examples[1]["answer"], "A");
  // answer_idx keeps the raw 7, while the letter falls back to A because 7 is outside A to D.
  EXPECT_EQ(examples[1]["answer_idx"], 7);
  EXPECT_EQ(examples[2]["answer_idx"], -1);
  EXPECT_EQ(loader._extract_dev_examples({{"dev", {dev[0], dev[1], dev[2]}}}, "s").size(), 3u);
  // Only the dev split is read, so a data object holding just a test split yields no examples.
  EXPECT_EQ(loader._extract_dev_examples({{"test", dev}}, "s"), Json::array());
  // An empty row defaults to an empty question, no choices and index 0 with letter A.
  EXPECT_EQ(dump_json(loader._extract_dev_examples({{"dev", Json::array({Json::object()})}}, "s")),
            R"([{"question": "", "choices": [], "answer": "A", "answer_idx": 0}])");
}

// The default cache_dir is "dataset". It is read on each call, so setting it after construction
// moves both paths.
TEST(QuizPaths, FollowTheCacheDir) {
  QuizDataset loader;
  EXPECT_EQ(loader.dev_examples_path(), "dataset/dev_examples.json");
  loader.cache_dir = "elsewhere/quiz";
  EXPECT_EQ(loader.dev_examples_path(), "elsewhere/quiz/dev_examples.json");
  EXPECT_EQ(loader.processed_path(), "elsewhere/quiz/processed.json");
  EXPECT_EQ(loader.dataset_name(), "quiz");
}

}  // namespace
}  // namespace tavllm::datasets
