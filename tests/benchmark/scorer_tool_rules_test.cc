// Function-calling and dialog-turn scoring rules.
#include <gtest/gtest.h>

#include <string>

#include "benchmark/scorer.h"
#include "core/json.h"

namespace tavllm::benchmark {
namespace {

// A tool call with arguments given as JSON text ("{...}") or as a value.
std::string call(const char* name, const char* args_json, bool as_text = true) {
  // With as_text the arguments go in as a JSON string holding the text, so call("f", R"({"x":
  // 1})") gives "arguments": "{\"x\": 1}". With as_text false the text is spliced in as a raw JSON
  // value. The text is never checked, so "not json" or "[1]" still makes a call.
  const std::string args = as_text ? dump_json(Json(std::string(args_json))) : std::string(args_json);
  return std::string(R"({"id": "c", "type": "function", "function": {"name": ")") + name +
         R"(", "arguments": )" + args + "}}";
}

// Passing "null" as calls leaves response_tool_calls a JSON null, meaning the responses were not
// saved. has_calls is a separate flag, so the two can disagree, as in "responses not saved".
BenchmarkRunRecord fncall_record(const char* detail, const std::string& calls, Json has_calls) {
  BenchmarkRunRecord r;
  r.dataset = "fncall";
  r.item_id = "fncall_simple_00001";
  r.score_detail = parse_json(detail);
  r.response_tool_calls = parse_json(calls);
  r.actual_has_tool_calls = std::move(has_calls);
  return r;
}

// Calls are paired greedily: each expected call, in its own order, takes the first unused call
// that fits and keeps it. In "greedy, never revisited", x in [1, 2] takes f x=1, and the later x=1
// finds only f x=2 and fails; the reversed order passes. A list value reads as the allowed values.
// The cases also expect "A" to fit "a" and "1" to fit 1.
TEST(FncallScoring, Verdicts) {
  const std::string f_x1 = call("f", R"({"x": 1})");
  const std::string f_x2 = call("f", R"({"x": 2})");
  const std::string g_y = call("g", R"({"y": "a"})");
  struct Case {
    const char* name;
    const char* detail;
    std::string calls;
    bool has_calls;
    bool expected;
  };
  // Category "irrelevance" passes only with no calls and "relevance" only with some, whatever is
  // listed; "Irrelevance" is not that category and falls to the list rules. A missing, null or
  // non-list expected_tool_calls passes only with no calls. Otherwise the counts must be equal and
  // names must match exactly. Extra actual parameters are allowed, and a missing one fails unless
  // its expected value is "". Argument text that parses to a non-object fails, text that does not
  // parse counts as {}, and an entry that is not a map fails.
  const Case cases[] = {
      {.name = "irrelevance without calls", .detail = R"({"category": "irrelevance", "expected_tool_calls": [{"name": "f"}]})", .calls = "null", .has_calls = false, .expected = true},
      {.name = "irrelevance with calls", .detail = R"({"category": "irrelevance"})", .calls = "[" + f_x1 + "]", .has_calls = true, .expected = false},
      {.name = "relevance with calls", .detail = R"({"category": "relevance"})", .calls = "[" + f_x1 + "]", .has_calls = true, .expected = true},
      {.name = "relevance without calls", .detail = R"({"category": "relevance"})", .calls = "null", .has_calls = false, .expected = false},
      {.name = "Irrelevance is another category", .detail = R"({"category": "Irrelevance", "expected_tool_calls": []})", .calls = "[" + f_x1 + "]", .has_calls = true, .expected = false},
      {.name = "nothing expected, no calls", .detail = R"({"category": "simple", "expected_tool_calls": null})", .calls = "null", .has_calls = false, .expected = true},
      {.name = "nothing expected, calls", .detail = R"({})", .calls = "[" + f_x1 + "]", .has_calls = true, .expected = false},
      {.name = "no detail at all", .detail = "null", .calls = "null", .has_calls = false, .expected = true},
      {.name = "count differs", .detail = R"({"expected_tool_calls": [{"name": "f", "arguments": {"x": 1}}]})", .calls = "[" + f_x1 + ", " + g_y + "]", .has_calls = true, .expected = false},
      {.name = "responses not saved", .detail = R"({"expected_tool_calls": [{"name": "f", "arguments": {}}]})", .calls = "null", .has_calls = true, .expected = false},
      {.name = "order free", .detail = R"({"expected_tool_calls": [{"name": "g", "arguments": {"y": "A"}}, {"name": "f", "arguments": {"x": 1}}]})", .calls = "[" + f_x1 + ", " + g_y + "]", .has_calls = true, .expected = true},
      {.name = "greedy, never revisited", .detail = R"({"expected_tool_calls": [{"name": "f", "arguments": {"x": [1, 2]}}, {"name": "f", "arguments": {"x": 1}}]})", .calls = "[" + f_x1 + ", " + f_x2 + "]", .has_calls = true, .expected = false},
      {.name = "greedy, other order", .detail = R"({"expected_tool_calls": [{"name": "f", "arguments": {"x": 1}}, {"name": "f", "arguments": {"x": [1, 2]}}]})", .calls = "[" + f_x1 + ", " + f_x2 + "]", .has_calls = true, .expected = true},
      {.name = "two equal expected need two calls", .detail = R"({"expected_tool_calls": [{"name": "f", "arguments": {"x": 1}}, {"name": "f", "arguments": {"x": 1}}]})", .calls = "[" + f_x1 + ", " + f_x2 + "]", .has_calls = true, .expected = false},
      {.name = "name case counts", .detail = R"({"expected_tool_calls": [{"name": "F", "arguments": {"x": 1}}]})", .calls = "[" + f_x1 + "]", .has_calls = true, .expected = false},
      {.name = "extra parameters pass", .detail = R"({"expected_tool_calls": [{"name": "f"}]})", .calls = "[" + f_x1 + "]", .has_calls = true, .expected = true},
      {.name = "missing parameter fails", .detail = R"({"expected_tool_calls": [{"name": "f", "arguments": {"x": 1, "z": 0}}]})", .calls = "[" + f_x1 + "]", .has_calls = true, .expected = false},
      {.name = "a lone \"\" (the loader's [\"\"]) may be left out", .detail = R"({"expected_tool_calls": [{"name": "f", "arguments": {"x": 1, "unit": ""}}]})", .calls = "[" + f_x1 + "]", .has_calls = true, .expected = true},
      {.name = "decoded arguments", .detail = R"({"expected_tool_calls": [{"name": "f", "arguments": {"x": 1}}]})", .calls = "[" + call("f", R"({"x": "1"})", false) + "]", .has_calls = true, .expected = true},
      {.name = "arguments text [1]", .detail = R"({"expected_tool_calls": [{"name": "f", "arguments": {}}]})", .calls = "[" + call("f", "[1]") + "]", .has_calls = true, .expected = false},
      {.name = "invalid JSON is {}", .detail = R"({"expected_tool_calls": [{"name": "f", "arguments": {}}]})", .calls = "[" + call("f", "not json") + "]", .has_calls = true, .expected = true},
      {.name = "non-map expected call", .detail = R"({"expected_tool_calls": ["f"]})", .calls = "[" + f_x1 + "]", .has_calls = true, .expected = false},
      {.name = "non-map actual call", .detail = R"({"expected_tool_calls": [{"name": "f"}]})", .calls = R"(["f"])", .has_calls = true, .expected = false},
      {.name = "non-list expected calls", .detail = R"({"expected_tool_calls": {"name": "f"}})", .calls = "[" + f_x1 + "]", .has_calls = true, .expected = false},
      {.name = "non-list expected, no calls", .detail = R"({"expected_tool_calls": "f"})", .calls = "null", .has_calls = false, .expected = true},
  };
  const BenchmarkScorer scorer;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = fncall_record(c.detail, c.calls, c.has_calls);
    // Copied before scoring so the check below can show that _score_fncall leaves score_detail as
    // it was, unlike the dialog scorer, which adds actual_calls_detail.
    const Json detail_before = rec.score_detail;
    scorer._score_fncall(rec);
    // Every fncall case expects is_correct to be set, never left empty as some dialog cases are.
    EXPECT_EQ(rec.is_correct, std::optional<bool>(c.expected));
    EXPECT_EQ(rec.score_detail, detail_before);  // only is_correct is written
  }
}

// The expected tool name is a Json so cases can pass a string, "" or null; in the cases below, ""
// and null both mean no expected tool.
BenchmarkRunRecord dialog_record(Json expected_name, const char* detail, const std::string& calls, Json has_calls) {
  BenchmarkRunRecord r;
  r.dataset = "policy_dialogs";
  r.item_id = "tau2_airline_1";
  r.expected_tool_name = std::move(expected_name);
  r.score_detail = parse_json(detail);
  r.response_tool_calls = parse_json(calls);
  r.actual_has_tool_calls = std::move(has_calls);
  return r;
}

// Unlike fncall, extra calls cost nothing here: [g, f, g] satisfies one expected f, yet two
// expected f actions need two f calls. Pairing is greedy too: an expected f with null arguments
// takes f x=1 first, leaving only f x=2 for the expected x=1.
TEST(DialogScoring, Verdicts) {
  const std::string f_x1 = call("f", R"({"x": 1})");
  const std::string f_x2 = call("f", R"({"x": 2})");
  const std::string g = call("g", "{}");
  struct Case {
    const char* name;
    Json expected_name;
    const char* detail;
    std::string calls;
    Json has_calls;
    // std::nullopt marks a turn that is left unscored.
    std::optional<bool> expected;
  };
  // A turn is scored when all_expected_actions is present, whatever the basis. It is also scored
  // when reward_basis is a list holding "ACTION"; then one action is built from expected_tool_name
  // and expected_tool_arguments. With a name but neither of these, is_correct stays empty, and a
  // non-list basis counts as empty. With no name and no actions, the turn passes only without
  // calls. A null flag counts as no calls, but a true flag with no saved calls fails. A lone ""
  // argument is compared literally here.
  const Case cases[] = {
      {.name = "expects nothing, no call", .expected_name = "", .detail = R"({"reward_basis": ["ACTION"]})", .calls = "null", .has_calls = false, .expected = true},
      {.name = "expects nothing, a call", .expected_name = nullptr, .detail = R"({})", .calls = "[" + g + "]", .has_calls = true, .expected = false},
      {.name = "expects nothing, flag null", .expected_name = "", .detail = R"({})", .calls = "null", .has_calls = nullptr, .expected = true},
      {.name = "expects nothing, calls not saved", .expected_name = "", .detail = R"({})", .calls = "null", .has_calls = true, .expected = false},
      {.name = "not applicable", .expected_name = "f", .detail = R"({"reward_basis": ["DB"]})", .calls = "[" + f_x1 + "]", .has_calls = true, .expected = std::nullopt},
      {.name = "not applicable, no basis", .expected_name = "f", .detail = R"({})", .calls = "null", .has_calls = false, .expected = std::nullopt},
      {.name = "non-list basis counts as empty", .expected_name = "f", .detail = R"({"reward_basis": "ACTION"})", .calls = "null", .has_calls = false, .expected = std::nullopt},
      {.name = "actions scored without ACTION", .expected_name = "f", .detail = R"({"all_expected_actions": [{"name": "f", "arguments": {"x": 1}}]})", .calls = "[" + f_x1 + "]", .has_calls = true, .expected = true},
      {.name = "built from the turn", .expected_name = "f", .detail = R"({"reward_basis": ["ACTION"], "expected_tool_arguments": {"x": 2}})", .calls = "[" + f_x1 + ", " + f_x2 + "]", .has_calls = true, .expected = true},
      {.name = "null arguments pair with any call of the name", .expected_name = "f", .detail = R"({"reward_basis": ["ACTION"]})", .calls = "[" + g + ", " + f_x2 + "]", .has_calls = true, .expected = true},
      {.name = "extra calls are free", .expected_name = "", .detail = R"({"all_expected_actions": [{"name": "f"}]})", .calls = "[" + g + ", " + f_x1 + ", " + g + "]", .has_calls = true, .expected = true},
      {.name = "same name twice needs two calls", .expected_name = "", .detail = R"({"all_expected_actions": [{"name": "f"}, {"name": "f"}]})", .calls = "[" + f_x1 + "]", .has_calls = true, .expected = false},
      {.name = "greedy", .expected_name = "", .detail = R"({"all_expected_actions": [{"name": "f", "arguments": null}, {"name": "f", "arguments": {"x": 1}}]})", .calls = "[" + f_x1 + ", " + f_x2 + "]", .has_calls = true, .expected = false},
      {.name = "calls not saved", .expected_name = "f", .detail = R"({"reward_basis": ["ACTION"]})", .calls = "null", .has_calls = true, .expected = false},
      {.name = "action not a map", .expected_name = "", .detail = R"({"all_expected_actions": ["f"]})", .calls = "[" + f_x1 + "]", .has_calls = true, .expected = false},
      {.name = "a lone \"\" is a literal value, never left out", .expected_name = "", .detail = R"({"all_expected_actions": [{"name": "f", "arguments": {"x": 1, "unit": ""}}]})", .calls = "[" + f_x1 + "]", .has_calls = true, .expected = false},
  };
  const BenchmarkScorer scorer;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = dialog_record(c.expected_name, c.detail, c.calls, c.has_calls);
    scorer._score_policy_dialogs(rec);
    EXPECT_EQ(rec.is_correct, c.expected);
    // Every case leaves an actual_calls_detail key, unscored ones included; ASSERT stops at the
    // first case that lacks it.
    ASSERT_TRUE(rec.score_detail.contains("actual_calls_detail"));
  }
}

// Detail entries follow the expected actions in order, with keys match, expected, then either
// actual or actual_names. actual holds the paired call with decoded arguments; actual_names lists
// every call's name when no call fits. Here x "1" pairs with the call's x 1, and h finds no call,
// so the turn fails. The g call's unparsable arguments never show, since only its name is listed.
TEST(DialogScoring, CallsDetailInKeyOrderAndReplacedOnRescoring) {
  const std::string calls = "[" + call("f", R"({"x": 1})") + ", " + call("g", "not json") + "]";
  auto rec = dialog_record("f", R"({"domain": "airline", "reward_basis": ["ACTION"], "all_expected_actions": [{"name": "f", "arguments": {"x": "1"}}, {"name": "h", "arguments": {}}]})", calls, true);
  const BenchmarkScorer scorer;
  scorer._score_policy_dialogs(rec);
  EXPECT_EQ(rec.is_correct, std::optional<bool>(false));
  const char* expected =
      R"([{"match": true, "expected": {"name": "f", "arguments": {"x": "1"}}, "actual": {"name": "f", "arguments": {"x": 1}}}, )"
      R"({"match": false, "expected": {"name": "h", "arguments": {}}, "actual_names": ["f", "g"]}])";
  EXPECT_EQ(dump_json(rec.score_detail["actual_calls_detail"]), expected);
  // Scoring again must give an equal record: actual_calls_detail is replaced, not appended to, and
  // other keys such as domain stay as they were.
  const auto first = rec;
  scorer._score_policy_dialogs(rec);
  EXPECT_EQ(rec, first);

  // The built action shows null arguments; a null score_detail gets a new map.
  auto built = dialog_record("f", "null", "null", false);
  // Gives the record a map holding only the ACTION basis, so the action is built from the name
  // alone.
  built.score_detail = parse_json(R"({"reward_basis": ["ACTION"]})");
  scorer._score_policy_dialogs(built);
  // With no expected_tool_arguments, the built action carries null arguments; with no calls,
  // actual_names is empty and match is false.
  EXPECT_EQ(dump_json(built.score_detail["actual_calls_detail"]),
            R"([{"match": false, "expected": {"name": "f", "arguments": null}, "actual_names": []}])");
  // With no name and a null detail, scoring makes a map whose only key is an empty
  // actual_calls_detail. The turn passes because it has no calls.
  auto bare = dialog_record("", "null", "null", false);
  scorer._score_policy_dialogs(bare);
  EXPECT_EQ(dump_json(bare.score_detail), R"({"actual_calls_detail": []})");
  EXPECT_EQ(bare.is_correct, std::optional<bool>(true));
}

}  // namespace
}  // namespace tavllm::benchmark
