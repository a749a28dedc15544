// Tool-call argument comparison.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "benchmark/scorer.h"
#include "core/json.h"
#include "core/random.h"

namespace tavllm::benchmark {
namespace {

struct Pair {
  const char* expected;
  const char* actual;
  bool equal;
  bool lone_empty_text_optional = false;  // as function-calling compares
};

TEST(ScalarEqual, RuleTable) {
  const Pair cases[] = {
      {.expected = R"(null)", .actual = R"(null)", .equal = true},  // rule 1
      {.expected = R"(null)", .actual = R"("")", .equal = false},  // rule 1
      {.expected = R"("")", .actual = R"(null)", .equal = false},  // rule 2
      {.expected = R"(true)", .actual = R"(true)", .equal = true},  // rule 3
      {.expected = R"(true)", .actual = R"(false)", .equal = false},  // rule 3
      {.expected = R"(true)", .actual = R"(1)", .equal = true},  // rule 4
      {.expected = R"(1)", .actual = R"(true)", .equal = true},  // rule 4
      {.expected = R"(false)", .actual = R"(0)", .equal = true},  // rule 4
      {.expected = R"(true)", .actual = R"(2)", .equal = false},  // rule 4
      {.expected = R"(5)", .actual = R"(5.0)", .equal = true},  // rule 4
      {.expected = R"(1)", .actual = R"(1.0000000005)", .equal = true},  // rule 4
      {.expected = R"(1)", .actual = R"(1.000000001)", .equal = false},  // rule 4
      {.expected = R"(0.1)", .actual = R"(0.1000000001)", .equal = true},  // rule 4
      {.expected = R"(5)", .actual = R"("5")", .equal = true},  // rule 5
      {.expected = R"(5)", .actual = R"(" 5 ")", .equal = true},  // rule 5
      {.expected = R"(5)", .actual = R"("5.0")", .equal = true},  // rule 5
      {.expected = R"(5.0)", .actual = R"("5")", .equal = true},  // rule 5
      {.expected = R"(5)", .actual = R"("five")", .equal = false},  // rule 5, text
      {.expected = R"(2.5)", .actual = R"("2,5")", .equal = false},  // rule 5, text
      {.expected = R"(true)", .actual = R"("1")", .equal = true},  // rule 5
      {.expected = R"(true)", .actual = R"("true")", .equal = true},  // rule 5, text
      {.expected = R"(true)", .actual = R"(" TRUE ")", .equal = true},  // rule 5, text
      {.expected = R"(false)", .actual = R"("false")", .equal = true},  // rule 5, text
      {.expected = R"(true)", .actual = R"("yes")", .equal = false},  // rule 5, text
      {.expected = R"("5.0")", .actual = R"(5)", .equal = true},  // rule 6
      {.expected = R"(" 5 ")", .actual = R"(5)", .equal = true},  // rule 6
      {.expected = R"("1")", .actual = R"(true)", .equal = true},  // rule 6
      {.expected = R"("True")", .actual = R"(true)", .equal = true},  // rule 6, text
      {.expected = R"("abc")", .actual = R"(5)", .equal = false},  // rule 6, text
      {.expected = R"("Paris")", .actual = R"(" paris ")", .equal = true},  // rule 7
      {.expected = R"("New York")", .actual = R"("new york")", .equal = true},  // rule 7
      {.expected = R"("New York")", .actual = R"("NewYork")", .equal = false},  // rule 7
      {.expected = R"("")", .actual = R"(" ")", .equal = true},  // rule 7
      {.expected = R"([1, 2])", .actual = R"([1, 2])", .equal = true},  // rule 7
      {.expected = R"([1, 2])", .actual = R"("[1, 2]")", .equal = true},  // rule 7
      {.expected = R"("x")", .actual = R"(["x"])", .equal = false},  // rule 7
      {.expected = R"({"a": 1})", .actual = R"({"a": 1})", .equal = true},  // rule 7
      {.expected = R"({"a": 1, "b": 2})", .actual = R"({"b": 2, "a": 1})", .equal = false},  // rule 7
      {.expected = R"(null)", .actual = R"("None")", .equal = false},  // rule 1
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.expected) + " vs " + c.actual);
    EXPECT_EQ(BenchmarkScorer::_scalar_equal(parse_json(c.expected), parse_json(c.actual)), c.equal);
  }
}

TEST(ScalarEqual, NonFiniteAndLargeNumbers) {
  const Json nan = std::numeric_limits<double>::quiet_NaN();
  const Json inf = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(BenchmarkScorer::_scalar_equal(nan, nan));
  EXPECT_FALSE(BenchmarkScorer::_scalar_equal(inf, inf));
  EXPECT_FALSE(BenchmarkScorer::_scalar_equal(Json("nan"), nan));
  EXPECT_FALSE(BenchmarkScorer::_scalar_equal(Json(1.0), Json(1.0 + 1e-9)));
  // Two integers compare exactly, also where doubles would round them together.
  EXPECT_FALSE(BenchmarkScorer::_scalar_equal(Json(9007199254740993LL), Json(9007199254740992LL)));
  EXPECT_FALSE(BenchmarkScorer::_scalar_equal(Json(std::numeric_limits<int64_t>::min()),
                                              Json(std::numeric_limits<uint64_t>::max())));
  EXPECT_TRUE(BenchmarkScorer::_scalar_equal(Json(18446744073709551615ULL), Json(18446744073709551615ULL)));
  EXPECT_TRUE(BenchmarkScorer::_scalar_equal(Json(5), Json("\uff15")));  // a full-width digit reads as 5
  // Beyond 64 bits too, an integer text reads exactly against an integer, and
  // an integer and a whole float match only when exactly equal.
  EXPECT_FALSE(BenchmarkScorer::_scalar_equal(Json("18446744073709551614"), Json(18446744073709551615ULL)));
  EXPECT_FALSE(BenchmarkScorer::_scalar_equal(json_integer("18446744073709551617"), Json("18446744073709551616")));
  EXPECT_TRUE(BenchmarkScorer::_scalar_equal(json_integer("18446744073709551617"), Json(" 18_446_744_073_709_551_617")));
  EXPECT_FALSE(BenchmarkScorer::_scalar_equal(Json(18446744073709551615ULL), Json(18446744073709551616.0)));
  EXPECT_FALSE(BenchmarkScorer::_scalar_equal(Json(9007199254740993LL), Json("9007199254740992.0")));
  EXPECT_TRUE(BenchmarkScorer::_scalar_equal(json_integer("18446744073709551616"), Json(" 1.8446744073709552e19 ")));
}

TEST(CompareArgs, ResultTable) {
  const Pair cases[] = {
      {.expected = R"({})", .actual = R"({})", .equal = true},  // no keys to check
      {.expected = R"({})", .actual = R"({"x": 1})", .equal = true},  // extra actual keys are ignored
      {.expected = R"({"x": 1})", .actual = R"({})", .equal = false},  // expected key missing
      {.expected = R"({"x": 1})", .actual = R"({"x": 1, "y": 2})", .equal = true},
      {.expected = R"({"x": "a"})", .actual = R"({"X": "a"})", .equal = false},  // keys match exactly
      {.expected = R"({"x": [1, 2]})", .actual = R"({"x": 2})", .equal = true},  // acceptable values; 2 is one of them
      {.expected = R"({"x": [1, 2]})", .actual = R"({"x": 3})", .equal = false},  // no acceptable value matches
      {.expected = R"({"x": [1, 2]})", .actual = R"({"x": [1, 2]})", .equal = false},  // acceptable values; neither 1 nor 2 equals the list [1, 2]
      {.expected = R"({"x": [[1, 2], [2, 1]]})", .actual = R"({"x": [2, 1]})", .equal = true},  // acceptable values compared by text form
      {.expected = R"({"x": [1, "2"]})", .actual = R"({"x": "2"})", .equal = true},  // acceptable values
      {.expected = R"({"x": ["a", "b"]})", .actual = R"({"x": " A "})", .equal = true},  // acceptable values, text comparison
      {.expected = R"({"x": []})", .actual = R"({"x": 5})", .equal = false},  // no acceptable value
      {.expected = R"({"x": []})", .actual = R"({"x": []})", .equal = true},  // empty list, element by element
      {.expected = R"({"x": []})", .actual = R"({"x": [1]})", .equal = false},  // lengths differ
      {.expected = R"({"x": [{"a": 1}]})", .actual = R"({"x": [{"a": 1, "b": 2}]})", .equal = true},  // list of records, element by element
      {.expected = R"({"x": [{"a": 1}]})", .actual = R"({"x": [{"a": 1}, {"a": 2}]})", .equal = false},  // lengths differ
      {.expected = R"({"x": [{"a": 1}, {"a": 2}]})", .actual = R"({"x": [{"a": 2}, {"a": 1}]})", .equal = false},  // element order counts
      {.expected = R"({"x": [{"a": 1}]})", .actual = R"({"x": ["a"]})", .equal = false},  // an actual element that is not a record
      {.expected = R"({"x": [{"a": 1}]})", .actual = R"({"x": {"a": 1}})", .equal = true},  // actual is no list, so acceptable values, compared by text form
      {.expected = R"({"x": {"y": "A"}})", .actual = R"({"x": {"y": "a", "z": 1}})", .equal = true},  // nested records, extra key ignored
      {.expected = R"({"x": {"y": 1}})", .actual = R"({"x": 1})", .equal = false},  // text forms differ
      {.expected = R"({"x": null})", .actual = R"({"x": null})", .equal = true},
      {.expected = R"({"x": null})", .actual = R"({"x": "None"})", .equal = false},
      {.expected = R"({"x": "5"})", .actual = R"({"x": 5})", .equal = true},  // 5 becomes '5'
      {.expected = R"({"x": "5.0"})", .actual = R"({"x": 5})", .equal = false},  // 5 becomes '5'; texts differ
      {.expected = R"({"x": "5"})", .actual = R"({"x": 5.0})", .equal = false},  // 5.0 becomes '5.0'
      {.expected = R"({"x": 5})", .actual = R"({"x": "5"})", .equal = true},  // '5' reads as the integer 5
      {.expected = R"({"x": 5})", .actual = R"({"x": "5.0"})", .equal = true},  // '5.0' is no integer and stays text; rule 5 reads it
      {.expected = R"({"x": [5]})", .actual = R"({"x": "5"})", .equal = true},  // acceptable values; rule 5
      {.expected = R"({"x": true})", .actual = R"({"x": "true"})", .equal = true},  // 'true' is no integer; rule 5 falls back to text
      {.expected = R"({"x": "true"})", .actual = R"({"x": true})", .equal = true},  // true becomes 'True'
      {.expected = R"({"x": "1"})", .actual = R"({"x": true})", .equal = false},  // true becomes 'True'
      {.expected = R"({"x": 1})", .actual = R"({"x": "true"})", .equal = false},
      {.expected = R"({"x": true})", .actual = R"({"x": 1})", .equal = true},  // rule 4
      {.expected = R"({"a": 1})", .actual = R"([1])", .equal = false},  // actual is no record
      {.expected = R"({})", .actual = R"(null)", .equal = false},  // actual is no record
  };
  const BenchmarkScorer scorer;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.expected) + " vs " + c.actual);
    EXPECT_EQ(scorer._compare_args(parse_json(c.expected), parse_json(c.actual)), c.equal);
  }
}

TEST(CompareArgs, OptionalParametersAndOtherEdges) {
  const Pair cases[] = {
      // An acceptable-values list holding "" marks the parameter optional.
      {.expected = R"({"x": ["", "a"]})", .actual = R"({})", .equal = true},
      {.expected = R"({"x": ["a"]})", .actual = R"({})", .equal = false},
      {.expected = R"({"x": ["", "a"]})", .actual = R"({"x": "b"})", .equal = false},
      {.expected = R"({"x": [""]})", .actual = R"({"x": "  "})", .equal = true},
      // A lone "" is a literal value, unless compared as function calling
      // compares (its loader's form of [""]): then it is optional too, and
      // a value given is still compared.
      {.expected = R"({"x": ""})", .actual = R"({})", .equal = false},
      {.expected = R"({"x": 1, "unit": ""})", .actual = R"({"x": 1})", .equal = false},
      {.expected = R"({"x": ""})", .actual = R"({})", .equal = true, .lone_empty_text_optional = true},
      {.expected = R"({"x": 1, "unit": ""})", .actual = R"({"x": 1})", .equal = true, .lone_empty_text_optional = true},
      {.expected = R"({"x": 1, "unit": ""})", .actual = R"({"x": 1, "unit": "kg"})", .equal = false, .lone_empty_text_optional = true},
      {.expected = R"({"x": 1, "unit": ""})", .actual = R"({"unit": ""})", .equal = false, .lone_empty_text_optional = true},
      {.expected = R"({"x": {"unit": ""}})", .actual = R"({"x": {}})", .equal = true, .lone_empty_text_optional = true},
      {.expected = R"({"x": [{"unit": ""}]})", .actual = R"({"x": [{}]})", .equal = true, .lone_empty_text_optional = true},
      {.expected = R"({"x": " "})", .actual = R"({})", .equal = false, .lone_empty_text_optional = true},
      // A single acceptable value that is itself a list, as the loader keeps it.
      {.expected = R"({"x": [[1, 2]]})", .actual = R"({"x": [1, 2]})", .equal = true},
      {.expected = R"({"x": [1, 2, 3]})", .actual = R"({"x": [1, 2, 3]})", .equal = false},
      {.expected = R"({"x": [{"a": 1}, {"a": 2}]})", .actual = R"({"x": [{"a": 1}, {"a": 2, "b": 0}]})", .equal = true},
      // One-sided conversion: the expected kind decides.
      {.expected = R"({"x": 5.0})", .actual = R"({"x": " 5 "})", .equal = true},
      {.expected = R"({"x": 5})", .actual = R"({"x": "1_0"})", .equal = false},
      {.expected = R"({"x": 10})", .actual = R"({"x": "1_0"})", .equal = true},
      {.expected = R"({"x": 123456789012345678901234567890})", .actual = R"({"x": "123456789012345678901234567890"})", .equal = true},
      {.expected = R"({"x": 123456789012345678901234567890})", .actual = R"({"x": 123456789012345678901234567891})", .equal = false},
      {.expected = R"({"x": 123456789012345678901234567890})", .actual = R"({"x": 1.2345678901234568e+29})", .equal = false},
      {.expected = R"({"x": 1180591620717411303424})", .actual = R"({"x": 1.1805916207174113e+21})", .equal = true},
      // An integer text keeps every digit: distinct integers never match.
      {.expected = R"({"x": 18446744073709551615})", .actual = R"({"x": "18446744073709551614"})", .equal = false},
      {.expected = R"({"x": [18446744073709551615]})", .actual = R"({"x": "18446744073709551614"})", .equal = false},
      {.expected = R"({"x": 123456789012345678901234567890})", .actual = R"({"x": "123456789012345678901234567891"})", .equal = false},
      {.expected = R"({"x": false})", .actual = R"({"x": "0"})", .equal = true},
      {.expected = R"({"x": false})", .actual = R"({"x": " FALSE "})", .equal = true},
      {.expected = R"({"x": {"y": [1, 2]}})", .actual = R"({"x": {"y": "2"}})", .equal = true},
      {.expected = R"(5)", .actual = R"(5.0)", .equal = true},
      {.expected = R"([true])", .actual = R"([1])", .equal = true},
      {.expected = R"("a")", .actual = R"("A")", .equal = false},
      {.expected = R"({"a": 1, "b": 2})", .actual = R"({"b": 2, "a": 1})", .equal = true},
  };
  const BenchmarkScorer scorer;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.expected) + " vs " + c.actual);
    EXPECT_EQ(scorer._compare_args(parse_json(c.expected), parse_json(c.actual),
                                   {.lone_empty_text_optional = c.lone_empty_text_optional}),
              c.equal);
  }
}

// Random values, nesting up to the reader's limit, numeric texts: both
// operations answer without throwing, and a value always matches itself
// under _compare_args when it holds no floats (NaN-free by construction).
Json random_value(SeededRandom& rng, int depth) {
  static const char* const kTexts[] = {"", " 5 ", "5.0", "1e3", "-inf", "nan", "True", "abc", "1_0", "\u0662", "x"};
  const int pick = depth <= 0 ? static_cast<int>(rng.below(6)) : static_cast<int>(rng.below(8));
  switch (pick) {
    case 0: return nullptr;
    case 1: return rng.below(2) == 1;
    case 2: return static_cast<int64_t>(rng.below(5)) - 2;
    case 3: return static_cast<double>(rng.below(9)) / 4.0;
    case 4:
    case 5: return kTexts[rng.below(static_cast<uint32_t>(std::size(kTexts)))];
    case 6: {
      Json list = Json::array();
      for (uint32_t i = 0, n = rng.below(3); i < n; ++i) list.push_back(random_value(rng, depth - 1));
      return list;
    }
    default: {
      Json map = Json::object();
      for (uint32_t i = 0, n = rng.below(3); i < n; ++i) map[std::string(1, static_cast<char>('a' + rng.below(3)))] = random_value(rng, depth - 1);
      return map;
    }
  }
}

Json nested(int depth, Json leaf) {
  for (int i = 0; i < depth; ++i) leaf = (i % 2 == 0) ? Json::object({{"k", std::move(leaf)}}) : Json::array({std::move(leaf)});
  return leaf;
}

TEST(CompareArgs, FixedSeedRandomValuesNeverThrow) {
  SeededRandom rng(1234);
  const BenchmarkScorer scorer;
  for (int i = 0; i < 3000; ++i) {
    const Json a = random_value(rng, 4);
    const Json b = random_value(rng, 4);
    EXPECT_NO_THROW((void)scorer._compare_args(a, b));
    EXPECT_NO_THROW((void)BenchmarkScorer::_scalar_equal(a, b));
  }
  // The same values as records' details and calls, through the rules.
  for (int i = 0; i < 1000; ++i) {
    BenchmarkRunRecord rec;
    rec.score_detail = Json::object({{"category", random_value(rng, 1)},
                                     {"expected_tool_calls", Json::array({Json::object({{"name", "f"}, {"arguments", random_value(rng, 3)}}), random_value(rng, 2)})},
                                     {"reward_basis", rng.below(2) ? Json::array({"ACTION"}) : random_value(rng, 1)},
                                     {"all_expected_actions", random_value(rng, 3)},
                                     {"expected_tool_arguments", random_value(rng, 2)}});
    Json calls = Json::array();
    for (int c = 0; c < 2; ++c) {
      const Json args = random_value(rng, 3);
      calls.push_back(Json::object({{"function", Json::object({{"name", rng.below(2) ? Json("f") : random_value(rng, 0)},
                                                               {"arguments", rng.below(2) ? Json(dump_json(args)) : args}})}}));
    }
    rec.response_tool_calls = rng.below(4) ? calls : random_value(rng, 2);
    rec.actual_has_tool_calls = random_value(rng, 0);
    rec.expected_tool_name = rng.below(2) ? Json("f") : random_value(rng, 0);
    if (rng.below(5) == 0) rec.score_detail = random_value(rng, 2);
    auto dialog = rec;
    EXPECT_NO_THROW(scorer._score_fncall(rec));
    EXPECT_NO_THROW(scorer._score_policy_dialogs(dialog));
  }
  // Deep values, as deep as the reader accepts.
  const Json deep = nested(255, Json("5"));
  const Json deep_number = nested(255, Json(5));
  EXPECT_NO_THROW((void)scorer._compare_args(deep, deep_number));
  EXPECT_NO_THROW((void)BenchmarkScorer::_scalar_equal(deep, deep_number));
  EXPECT_TRUE(scorer._compare_args(deep, deep));
}

}  // namespace
}  // namespace tavllm::benchmark
