// Item dispatch and the multiple-choice, function-calling and dialog runs,
// with a FakeRunner recording what it receives.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "benchmark/evaluator.h"
#include "benchmark/run_record_file.h"
#include "core/errors.h"
#include "core/log.h"
#include "file_fixture.h"
#include "support/fake_runner.h"

namespace tavllm::benchmark {
namespace {

using tavllm::testing::FakeRunner;

// A multiple-choice item with a system and a user message, a ground truth and options, but no
// subject key, which is why score_detail shows subject as null.
Json quiz_item() {
  return parse_json(R"({"item_id": "quiz_law_0001", "messages": [{"role": "system", "content": "S"},
                        {"role": "user", "content": "Q?"}], "ground_truth": "B", "options": {"A": "x", "B": "y"}})");
}

// tools is spliced in as raw JSON text so that cases can pass "[]", "null" or a non-object tool;
// the messages put a system message after the user one.
Json fncall_item(const char* tools = R"([{"type": "function", "function": {"name": "f", "parameters": {}}}])") {
  return parse_json(std::string(R"({"item_id": "fncall_simple_00001", "category": "simple",
      "messages": [{"role": "user", "content": "call f"}, {"role": "system", "content": "late system"}],
      "tools": )") + tools + R"(, "expected_tool_calls": [{"name": "f", "arguments": {"x": 1}}, {"name": "g"}]})");
}

// Four turns: the first has turn_index 4 and all expected fields; the second has a capitalized
// "System" role; the third has a system message after the user one; the last has empty tools. Only
// the first gives expected values.
Json dialog_item() {
  return parse_json(R"({"item_id": "tau2_airline_7", "domain": "airline", "reward_basis": ["ACTION"], "turns": [
      {"turn_index": 4, "messages": [{"role": "user", "content": "book"}],
       "tools": [{"type": "function", "function": {"name": "book", "parameters": {}}}],
       "expected_tool_name": "book", "expected_tool_arguments": {"id": 1},
       "all_expected_actions": [{"name": "book", "arguments": {"id": 1}}],
       "tool_response": {"role": "tool", "content": "ok"}, "_mock_responses": [{"role": "tool", "content": "m"}]},
      {"messages": [{"role": "System", "content": "s"}, {"role": "user", "content": "again"}],
       "tools": [{"type": "function", "function": {"name": "book"}}]},
      {"messages": [{"role": "user", "content": "q"}, {"role": "system", "content": "mid"}],
       "tools": [{"type": "function", "function": {"name": "book"}}]},
      {"messages": [{"role": "user", "content": "no tools"}], "tools": []}]})");
}

// Returns the roles of the messages one runner call received, in order.
std::vector<std::string> roles(const FakeRunner::Call& call) {
  std::vector<std::string> out;
  for (const auto& m : call.messages) out.push_back(m.role);
  return out;
}

// runner records every call; the evaluator caps max_tokens at 256, which the tests compare against
// the options each call carries.
class EvaluatorRunsTest : public ::testing::Test {
 protected:
  FakeRunner runner{"model-x"};
  BenchmarkEvaluator evaluator{EvaluatorSettings{.max_tokens = 256}};
};

TEST_F(EvaluatorRunsTest, DispatchComparesKeysExactly) {
  // Keys that dispatch to the multiple-choice path; each yields one record whose dataset is the
  // key exactly as passed.
  const std::vector<std::string> served = {"quiz", "tenfold", "ten-fold", "ten_fold", "mmstar", "ocrbench"};
  for (const auto& key : served) {
    SCOPED_TRACE(key);
    const auto records = evaluator._run_one_item(key, quiz_item(), 2, 1, "model-x", runner, false);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].dataset, key);
  }
  // One runner call per served key.
  EXPECT_EQ(runner.calls().size(), served.size());
  // Near misses in case, trailing space, separator and spacing, plus a blank key: each returns no
  // records and logs one warning that names the key.
  for (const std::string key : {"Quiz", "fncall ", "POLICY-DIALOGS", "ocr_bench", "", "ten fold"}) {
    SCOPED_TRACE(key);
    log::Capture capture;
    EXPECT_TRUE(evaluator._run_one_item(key, quiz_item(), 0, 0, "m", runner, false).empty());
    const auto logged = capture.records("benchmark.evaluator");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, spdlog::level::warn);
    EXPECT_EQ(logged[0].message, "Unknown dataset: " + key);
  }
  EXPECT_EQ(runner.calls().size(), served.size());  // no call for unknown keys
  // item_id is read before any key is compared.
  EXPECT_THROW(evaluator._run_one_item("nope", parse_json(R"({"messages": []})"), 0, 0, "m", runner, false),
               NotFoundError);
}

TEST_F(EvaluatorRunsTest, MultipleChoiceRun) {
  // A failed result still produces a record, with its error copied unchanged.
  RunnerResult failed;
  failed.finish_reason = "error";
  failed.error = "HTTPException: 500";
  runner.push(failed);
  const Json item = quiz_item();
  // entry_index 3, repeat 2, save on; a single-turn run always reports conv_index 0.
  const auto records = evaluator._run_one_item("ten-fold", item, 3, 2, "model-x", runner, true);
  ASSERT_EQ(records.size(), 1u);
  const auto& r = records[0];
  EXPECT_EQ(r.dataset, "ten-fold");
  EXPECT_EQ(r.conv_index, 0);
  EXPECT_TRUE(r.expected_tool_name.is_null());
  EXPECT_FALSE(r.has_verifier);
  EXPECT_EQ(r.error, "HTTPException: 500");
  // score_detail holds ground_truth, subject and options in that order.
  EXPECT_EQ(dump_json(r.score_detail), R"({"ground_truth": "B", "subject": null, "options": {"A": "x", "B": "y"}})");
  ASSERT_EQ(runner.calls().size(), 1u);
  const auto& call = runner.calls()[0];
  // Only max_tokens is set; a multiple-choice call sends no tools.
  EXPECT_EQ(call.options, (RunSingleOptions{.max_tokens = 256}));
  EXPECT_EQ(roles(call), (std::vector<std::string>{"system", "user"}));
  // The item still equals a fresh copy after the run, so the run does not modify it.
  EXPECT_EQ(item, quiz_item());

  // Without a limit the runner gets none; errors pass unchanged.
  FakeRunner other;
  // Default settings set no max_tokens limit.
  BenchmarkEvaluator unlimited;
  unlimited._run_one_item("quiz", item, 0, 0, "m", other, false);
  EXPECT_EQ(other.calls().at(0).options, RunSingleOptions{});
  // A missing messages key raises NotFoundError and a non-object message raises TypeError; both
  // leave the evaluator as raised.
  EXPECT_THROW(unlimited._run_one_item("quiz", parse_json(R"({"item_id": "q"})"), 0, 0, "m", other, false),
               NotFoundError);
  EXPECT_THROW(unlimited._run_one_item("quiz", parse_json(R"({"item_id": "q", "messages": ["hi"]})"), 0, 0, "m",
                                       other, false),
               TypeError);
  // interrupt_at takes a zero-based call index; passing the current call count makes the very next
  // call throw UserInterrupt, which propagates.
  other.interrupt_at(other.calls().size());
  EXPECT_THROW(unlimited._run_one_item("quiz", item, 0, 0, "m", other, false), UserInterrupt);
}

TEST_F(EvaluatorRunsTest, FunctionCallingRun) {
  const Json item = fncall_item();
  const auto records = evaluator._run_one_item("fncall", item, 1, 0, "model-x", runner, false);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].dataset, "fncall");
  EXPECT_EQ(records[0].conv_index, 0);
  EXPECT_EQ(records[0].expected_tool_name, "f");
  // score_detail keeps the category and the whole expected_tool_calls list, while
  // expected_tool_name comes from the first expected call only.
  EXPECT_EQ(dump_json(records[0].score_detail),
            R"({"category": "simple", "expected_tool_calls": [{"name": "f", "arguments": {"x": 1}}, {"name": "g"}]})");
  const auto& call = runner.calls().at(0);
  ASSERT_TRUE(call.options.tools.has_value());
  EXPECT_EQ(call.options.tools->at(0).function.name, "f");
  // max_tokens is set; tool_choice, temperature, top_p and stop are left unset.
  EXPECT_EQ(call.options.max_tokens, std::optional<int64_t>(256));
  EXPECT_FALSE(call.options.tool_choice || call.options.temperature || call.options.top_p || call.options.stop);
  EXPECT_EQ(roles(call), (std::vector<std::string>{"user", "system"}));  // the item's order, whatever the roles
  EXPECT_EQ(item, fncall_item());

  struct Case {
    const char* name;
    Json item;
    bool tools_sent;
    Json expected_tool_name;
    const char* detail;
  };
  // Empty or null tools send no tools option. A missing category and missing expected calls become
  // null and []. An expected call without a name gives a null expected_tool_name.
  const Case cases[] = {
      {.name = "tools []", .item = fncall_item("[]"), .tools_sent = false, .expected_tool_name = "f", .detail = nullptr},
      {.name = "tools null", .item = fncall_item("null"), .tools_sent = false, .expected_tool_name = "f", .detail = nullptr},
      {.name = "no tools, category, expected calls",
       .item = parse_json(R"({"item_id": "i", "messages": []})"),
       .tools_sent = false,
       .expected_tool_name = nullptr,
       .detail = R"({"category": null, "expected_tool_calls": []})"},
      {.name = "first expected call without name",
       .item = parse_json(R"({"item_id": "i", "messages": [], "expected_tool_calls": [{"arguments": {}}]})"),
       .tools_sent = false,
       .expected_tool_name = nullptr,
       .detail = R"({"category": null, "expected_tool_calls": [{"arguments": {}}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRunner r;
    const auto rec = evaluator._run_one_item("fncall", c.item, 0, 0, "m", r, false).at(0);
    EXPECT_EQ(r.calls().at(0).options.tools.has_value(), c.tools_sent);
    EXPECT_EQ(rec.expected_tool_name, c.expected_tool_name);
    if (c.detail != nullptr) {
      EXPECT_EQ(dump_json(rec.score_detail), c.detail);
    }
  }

  // A bad tool fails before any message is built (and before the runner).
  FakeRunner r;
  // Both the tool and the message are plain strings.
  Json bad = fncall_item(R"(["not a tool"])");
  bad["messages"] = Json::array({"not a message"});
  try {
    evaluator._run_one_item("fncall", bad, 0, 0, "m", r, false);
    ADD_FAILURE() << "no error";
  } catch (const TypeError& e) {
    // The error text must mention "str", the kind of the bad value.
    EXPECT_NE(std::string(e.what()).find("str"), std::string::npos) << e.what();
  }
  // The runner received no call.
  EXPECT_TRUE(r.calls().empty());
  Json bad_expected = fncall_item();
  // An expected call given as a string instead of an object is also a TypeError.
  bad_expected["expected_tool_calls"] = Json::array({"f"});
  EXPECT_THROW(evaluator._run_one_item("fncall", bad_expected, 0, 0, "m", r, false), TypeError);
}

TEST_F(EvaluatorRunsTest, DialogRun) {
  const Json item = dialog_item();
  // All three spellings of the dialog key give one record per turn and report the dataset as
  // "policy_dialogs". Multiple-choice keys, by contrast, keep the key as given.
  for (const std::string key : {"policy_dialogs", "policy-dialogs", "policydialogs"}) {
    SCOPED_TRACE(key);
    FakeRunner r;
    const auto records = evaluator._run_one_item(key, item, 5, 1, "m", r, false);
    ASSERT_EQ(records.size(), 4u);
    for (const auto& rec : records) EXPECT_EQ(rec.dataset, "policy_dialogs");
  }
  // A single run through the fixture runner, whose four calls are checked below.
  const auto records = evaluator._run_one_item("policy_dialogs", item, 5, 1, "m", runner, false);
  EXPECT_EQ(item, dialog_item());  // the item is never changed
  ASSERT_EQ(runner.calls().size(), 4u);
  // Turn 1: tools, user only -> the default system message first.
  EXPECT_EQ(roles(runner.calls()[0]), (std::vector<std::string>{"system", "user"}));
  EXPECT_EQ(std::get<std::string>(runner.calls()[0].messages[0].content), evaluator.DEFAULT_SYSTEM);
  // The default system text is a member, so a derived evaluator can replace it (see
  // ADerivedEvaluatorsSystemTextIsSent).
  EXPECT_EQ(evaluator.DEFAULT_SYSTEM,
            "You are a helpful assistant with access to functions. Use the provided functions to answer the user's "
            "query.");
  // Turn 2: "System" does not count; nothing of turn 1 is sent.
  EXPECT_EQ(roles(runner.calls()[1]), (std::vector<std::string>{"system", "System", "user"}));
  // Turn 3: a system message anywhere keeps the list as it is.
  EXPECT_EQ(roles(runner.calls()[2]), (std::vector<std::string>{"user", "system"}));
  // Turn 4: no tools, no system message added.
  EXPECT_EQ(roles(runner.calls()[3]), (std::vector<std::string>{"user"}));
  // With empty tools, no tools option is sent at all.
  EXPECT_FALSE(runner.calls()[3].options.tools.has_value());
  // Every turn carries the evaluator's max_tokens.
  for (const auto& call : runner.calls()) EXPECT_EQ(call.options.max_tokens, std::optional<int64_t>(256));

  // conv_index takes the turn's own turn_index when one is given.
  EXPECT_EQ(records[0].conv_index, 4);
  EXPECT_EQ(records[1].conv_index, 1);  // the position when turn_index is absent
  EXPECT_EQ(records[0].expected_tool_name, "book");
  // A turn without expected_tool_name records "" rather than null.
  EXPECT_EQ(records[1].expected_tool_name, "");
  // Per turn, domain and reward_basis come from the item, total_turns is the number of turns, and
  // the expected values come from the turn. Absent arguments become null and absent actions [].
  EXPECT_EQ(dump_json(records[0].score_detail),
            R"({"domain": "airline", "turn_index": 4, "total_turns": 4, "expected_tool_name": "book", )"
            R"("expected_tool_arguments": {"id": 1}, "all_expected_actions": [{"name": "book", "arguments": {"id": 1}}], )"
            R"("reward_basis": ["ACTION"]})");
  EXPECT_EQ(dump_json(records[1].score_detail),
            R"({"domain": "airline", "turn_index": 1, "total_turns": 4, "expected_tool_name": "", )"
            R"("expected_tool_arguments": null, "all_expected_actions": [], "reward_basis": ["ACTION"]})");
}

TEST_F(EvaluatorRunsTest, DialogEdgeCases) {
  FakeRunner r;
  // Empty, null or missing turns produce no records and no runner calls.
  for (const char* item : {R"({"item_id": "t", "turns": []})", R"({"item_id": "t", "turns": null})", R"({"item_id": "t"})"}) {
    EXPECT_TRUE(evaluator._run_one_item("policy_dialogs", parse_json(item), 0, 0, "m", r, false).empty());
  }
  EXPECT_TRUE(r.calls().empty());
  // A turn that is not an object, or one with messages null, is a TypeError.
  EXPECT_THROW(evaluator._run_one_item("policy_dialogs", parse_json(R"({"item_id": "t", "turns": [1]})"), 0, 0, "m", r, false),
               TypeError);
  EXPECT_THROW(evaluator._run_one_item("policy_dialogs",
                                       parse_json(R"({"item_id": "t", "turns": [{"messages": null}]})"), 0, 0, "m", r,
                                       false),
               TypeError);
  // An error in turn 2 leaves no record of the item.
  FakeRunner failing;
  // error_at(1) makes the runner's second call, by zero-based index, raise ValueError.
  failing.error_at(1);
  EXPECT_THROW(evaluator._run_one_item("policy_dialogs", dialog_item(), 0, 0, "m", failing, false), ValueError);
}

TEST_F(EvaluatorRunsTest, ADerivedEvaluatorsSystemTextIsSent) {
  struct Custom : BenchmarkEvaluator {
    // Assigning DEFAULT_SYSTEM in a derived constructor changes the text sent on the first dialog
    // turn.
    Custom() { DEFAULT_SYSTEM = "Be brief."; }
  } custom;
  custom._run_one_item("policy_dialogs", dialog_item(), 0, 0, "m", runner, false);
  EXPECT_EQ(std::get<std::string>(runner.calls().at(0).messages.at(0).content), "Be brief.");
}

// End to end: quiz, fncall and dialog sets with two runners; a runner throws
// at call k, then a second evaluate completes the same file.
class EvaluatorEndToEndTest : public FileFixture {};

TEST_F(EvaluatorEndToEndTest, RunsResumeAfterAFailureWithoutLosingOrRepeatingRecords) {
  struct Case {
    const char* dataset;
    Json items;
    int64_t expected_runs;  // calls of one runner for one repeat of all items
  };
  // Distinct item ids, since each record is keyed by item id.
  Json quiz = Json::array({quiz_item(), quiz_item(), quiz_item()});
  quiz[1]["item_id"] = "quiz_law_0002";
  quiz[2]["item_id"] = "quiz_law_0003";
  Json fncall = Json::array({fncall_item(), fncall_item()});
  fncall[1]["item_id"] = "fncall_simple_00002";
  Json dialog = dialog_item();
  // Sets each turn's turn_index to its position in the list.
  for (size_t t = 0; t < dialog["turns"].size(); ++t) dialog["turns"][t]["turn_index"] = t;  // as converted items have
  Json dialogs = Json::array({dialog, dialog});
  dialogs[1]["item_id"] = "tau2_airline_8";
  // For dialogs, expected_runs is 2 items × 4 turns = 8 calls.
  const Case cases[] = {
      {.dataset = "quiz", .items = quiz, .expected_runs = 3},
      {.dataset = "fncall", .items = fncall, .expected_runs = 2},
      {.dataset = "policy-dialogs", .items = dialogs, .expected_runs = 8},
  };
  for (const auto& c : cases) {
    // Two repeats per runner: for quiz, 3 × 2 = 6 calls, so last is 5. k makes the first, second
    // or final call fail.
    const size_t last = static_cast<size_t>(c.expected_runs) * 2 - 1;  // the local runner's last call
    for (const size_t k : {size_t{0}, size_t{1}, last}) {
      SCOPED_TRACE(std::string(c.dataset) + " k=" + std::to_string(k));
      auto cloud = std::make_shared<FakeRunner>("cloud");
      auto local = std::make_shared<FakeRunner>("local");
      local->interrupt_at(k);
      std::ostringstream console;
      const std::string file = path(std::string(c.dataset) + std::to_string(k) + ".jsonl");
      // The first evaluate writes some records and then stops when the local runner throws
      // UserInterrupt.
      BenchmarkEvaluator first(EvaluatorSettings{.local_runner = local, .cloud_runner = cloud, .n_repeat = 2, .out = &console});
      EXPECT_THROW(first.evaluate(c.dataset, c.items, file), UserInterrupt);
      const std::string before = read(file);
      // Fresh runners with no interrupts, writing to the same file.
      BenchmarkEvaluator second(EvaluatorSettings{.local_runner = std::make_shared<FakeRunner>("local"),
                                                  .cloud_runner = std::make_shared<FakeRunner>("cloud"),
                                                  .n_repeat = 2,
                                                  .out = &console});
      second.evaluate(c.dataset, c.items, file);
      const std::string after = read(file);
      // The second run only appends: the file still begins with exactly what the first run left.
      EXPECT_EQ(after.substr(0, before.size()), before);
      std::multiset<std::string> keys;
      std::set<std::string> item_repeats;
      for_each_run_record_line(after, [&](RunRecordLine&& l) {
        const Json& v = l.value;
        // A record's key is model, item, repeat and conv_index; a repeated key would mean a turn
        // was run twice.
        keys.insert(dump_json(Json::array({v["model_type"], v["item_id"], v["repeat"], v["conv_index"]})));
        item_repeats.insert(dump_json(Json::array({v["item_id"], v["repeat"]})));
      });
      EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), keys.size());  // no record twice
      // Every item appears in both repeats.
      EXPECT_EQ(item_repeats.size(), c.items.size() * 2);                            // every item and repeat
    }
  }
}

}  // namespace
}  // namespace tavllm::benchmark
