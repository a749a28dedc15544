// _make_record and the round trip of its records through the file.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "benchmark/evaluator.h"
#include "benchmark/run_record_file.h"
#include "core/errors.h"
#include "support/scoped_env.h"

namespace tavllm::benchmark {
namespace {

using std::chrono::system_clock;

// Builds an evaluator whose clock returns the fixed instant `at` on every call, so record
// timestamps can be compared as exact strings; save_responses decides whether response text and
// tool calls are kept on the record.
BenchmarkEvaluator make_evaluator(bool save_responses, system_clock::time_point at) {
  EvaluatorSettings s;
  s.save_responses = save_responses;
  s.clock = [at] { return at; };
  return BenchmarkEvaluator(std::move(s));
}

// A whole-second instant, so the formatted timestamp carries no fractional part.
const system_clock::time_point kWhole{std::chrono::seconds(1767322800)};  // 2026-01-02T03:00:00Z

// Fixes every _make_record argument except the result and the expected tool name: dataset
// "fncall", entry_index 3, conv_index 0, repeat 1, model "m", has_verifier false, is_summary true
// and a score detail of category "simple", as the full dump below confirms.
BenchmarkRunRecord make(const BenchmarkEvaluator& e, const char* result, Json expected_name = "f") {
  return e._make_record("fncall", "fncall_simple_00001", 3, 0, 1, "m", expected_name, false, parse_json(result), true,
                        Json::object({{"category", "simple"}}));
}

TEST(MakeRecord, ToolCallFieldsAndResponses) {
  // tool_names is the expected JSON text of the record's list; response_text is Json null when no
  // text is kept; keeps_calls says whether response_tool_calls must equal the input's tool_calls.
  struct Case {
    const char* name;
    const char* result;
    Json expected_name;
    bool save;
    const char* tool_names;
    bool has_calls;
    bool name_matched;
    Json response_text;
    bool keeps_calls;
  };
  // Traced through the cases: a call with no "function", or with a null or empty function, yields
  // "unknown", but a function whose name is null yields null. Matching is exact and
  // case-sensitive, and a null or empty expected name never matches, even an empty actual name.
  // With save false, text and calls stay null while name_matched is still computed.
  const Case cases[] = {
      {.name = "no tool_calls", .result = R"({"text": "hi"})", .expected_name = "f", .save = true, .tool_names = "[]", .has_calls = false, .name_matched = false, .response_text = "hi", .keeps_calls = false},
      {.name = "null tool_calls", .result = R"({"tool_calls": null})", .expected_name = "f", .save = true, .tool_names = "[]", .has_calls = false, .name_matched = false, .response_text = nullptr, .keeps_calls = false},
      {.name = "empty tool_calls", .result = R"({"tool_calls": [], "text": ""})", .expected_name = "f", .save = true, .tool_names = "[]", .has_calls = false, .name_matched = false, .response_text = "", .keeps_calls = false},
      {.name = "unknown and null names", .result = R"({"tool_calls": [{}, {"function": null}, {"function": {}}, {"function": {"name": null}}]})", .expected_name = "f", .save = true, .tool_names = R"(["unknown", "unknown", "unknown", null])", .has_calls = true, .name_matched = false, .response_text = nullptr, .keeps_calls = true},
      {.name = "same name twice, second matches", .result = R"({"tool_calls": [{"function": {"name": "g"}}, {"function": {"name": "f"}}, {"function": {"name": "f"}}]})", .expected_name = "f", .save = true, .tool_names = R"(["g", "f", "f"])", .has_calls = true, .name_matched = true, .response_text = nullptr, .keeps_calls = true},
      {.name = "case differs", .result = R"({"tool_calls": [{"function": {"name": "F"}}]})", .expected_name = "f", .save = true, .tool_names = R"(["F"])", .has_calls = true, .name_matched = false, .response_text = nullptr, .keeps_calls = true},
      {.name = "empty expected name", .result = R"({"tool_calls": [{"function": {"name": ""}}]})", .expected_name = "", .save = true, .tool_names = R"([""])", .has_calls = true, .name_matched = false, .response_text = nullptr, .keeps_calls = true},
      {.name = "null expected name", .result = R"({"tool_calls": [{"function": {"name": "f"}}]})", .expected_name = nullptr, .save = true, .tool_names = R"(["f"])", .has_calls = true, .name_matched = false, .response_text = nullptr, .keeps_calls = true},
      {.name = "responses not saved", .result = R"({"text": "x", "tool_calls": [{"function": {"name": "f"}}]})", .expected_name = "f", .save = false, .tool_names = R"(["f"])", .has_calls = true, .name_matched = true, .response_text = nullptr, .keeps_calls = false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto e = make_evaluator(c.save, kWhole);
    const auto r = make(e, c.result, c.expected_name);
    EXPECT_EQ(dump_json(r.tool_names), c.tool_names);
    EXPECT_EQ(r.actual_has_tool_calls, c.has_calls);
    // The count equals the list length in every case, "unknown" and null entries included.
    EXPECT_EQ(r.tool_call_count, static_cast<int64_t>(r.tool_names.size()));
    EXPECT_EQ(r.name_matched, c.name_matched);
    EXPECT_EQ(r.response_text, c.response_text);
    // Json() is null, so a record that keeps no calls holds null rather than an empty array, even
    // for "empty tool_calls".
    EXPECT_EQ(r.response_tool_calls, c.keeps_calls ? parse_json(c.result)["tool_calls"] : Json());
  }
}

TEST(MakeRecord, CopiedMembersKeepTheirValuesAndDefaultsOnlyWhenAbsent) {
  const auto e = make_evaluator(true, kWhole);
  // Every optional key is present, some set to null, to check each is copied exactly as given.
  const auto local = make(e, R"({"text": "t", "tool_calls": [], "finish_reason": "stop", "token_count": 7,
                                 "error": null, "latency_ms": 12, "prefill_ms": 1.5, "decode_ms": null})");
  // The full dump fixes field order and the values for keys the result lacks: ttft_ms and tps
  // become null, total_tokens and completion_tokens 0, and the verifier fields and is_correct
  // start null. response_tool_calls is null because the tool_calls list is empty.
  EXPECT_EQ(dump_json(Json(local)),
            R"({"entry_index": 3, "conv_index": 0, "repeat": 1, "model_type": "m", "dataset": "fncall", )"
            R"("item_id": "fncall_simple_00001", "is_summary": true, "expected_tool_name": "f", "has_verifier": false, )"
            R"("actual_has_tool_calls": false, "tool_call_count": 0, "tool_names": [], "name_matched": false, )"
            R"("verifier_passed": null, "verifier_reason": null, "response_text": "t", "response_tool_calls": null, )"
            R"("finish_reason": "stop", "error": null, "latency_ms": 12, "prefill_ms": 1.5, "decode_ms": null, )"
            R"("ttft_ms": null, "tps": null, "total_tokens": 0, "completion_tokens": 0, "token_count": 7, )"
            R"("score_detail": {"category": "simple"}, "timestamp": "2026-01-02T03:00:00+00:00", "is_correct": null})");
  // An empty result takes the defaults: finish_reason "stop", latency_ms the float 0.0 and
  // token_count 0.
  const auto absent = make(e, "{}");
  EXPECT_EQ(absent.finish_reason, "stop");
  EXPECT_EQ(dump_json(absent.latency_ms), "0.0");
  EXPECT_EQ(absent.token_count, 0);
  // A key present with a null value keeps the null instead of the default, so defaults apply only
  // to absent keys.
  const auto nulls = make(e, R"({"finish_reason": null, "error": "ValueError: x", "latency_ms": null, "tps": 3})");
  EXPECT_TRUE(nulls.finish_reason.is_null());
  EXPECT_EQ(nulls.error, "ValueError: x");
  EXPECT_TRUE(nulls.latency_ms.is_null());
  EXPECT_EQ(nulls.tps, 3);
}

// Each input puts a wrong JSON kind where an object or array is read: the result itself, a tool
// call, its function, or tool_calls given as an object.
TEST(MakeRecord, WrongKindsAreTypeErrors) {
  const auto e = make_evaluator(true, kWhole);
  for (const char* result : {R"([])", R"({"tool_calls": ["x"]})", R"({"tool_calls": [{"function": "f"}]})",
                             R"({"tool_calls": {"a": 1}})"}) {
    SCOPED_TRACE(result);
    EXPECT_THROW(make(e, result), TypeError);
  }
  // Unlike the non-empty string "f" above, an empty function string does not throw.
  EXPECT_NO_THROW(make(e, R"({"tool_calls": [{"function": ""}]})"));  // an empty function reads as {}
}

TEST(MakeRecord, TimestampsAreUtcWhateverTheZoneAndReadBackEqual) {
  // The ScopedEnv sits in an optional so that reset() can restore TZ partway through the test;
  // tzset makes the C library reread TZ after each change.
  std::optional<testing::ScopedEnv> tz(std::in_place, "TZ", "America/St_Johns");
  ::tzset();
  // Adding 42 microseconds checks that the fraction is written with six digits.
  const auto with_micros = kWhole + std::chrono::microseconds(42);
  const auto e = make_evaluator(true, with_micros);
  // Non-ASCII ids, model name and text, plus a very large tps, go into a record that must survive
  // the round trip below.
  const auto r = e._make_record("quiz", "quiz_ü_0001", 0, 0, 0, "modèle", nullptr, false,
                                parse_json(R"({"text": "Réponse **B**", "latency_ms": 0.0, "total_tokens": 12,
                                               "prefill_ms": 3, "tps": 1e16})"),
                                false, parse_json(R"({"ground_truth": "B", "subject": "ß", "options": null})"));
  // The +00:00 offset with a zone other than UTC set shows the clock value is formatted in UTC,
  // not local time.
  EXPECT_EQ(r.timestamp, "2026-01-02T03:00:00.000042+00:00");
  const auto whole = make_evaluator(true, kWhole)._make_record("quiz", "q", 0, 0, 0, "m", nullptr, false,
                                                               Json::object(), false, Json::object());
  // A whole second is written with no fraction at all, not ".000000".
  EXPECT_EQ(whole.timestamp, "2026-01-02T03:00:00+00:00");
  tz.reset();
  ::tzset();

  // Written and read back by the scorer's reader: all 29 fields equal, not scored.
  BenchmarkRunRecord back;
  // run_record_line serializes r as a single line and for_each_run_record_line parses it back;
  // with one line, the callback assigns back exactly once.
  for_each_run_record_line(run_record_line(Json(r)), [&](RunRecordLine&& l) { back = l.value.get<BenchmarkRunRecord>(); });
  EXPECT_EQ(back, r);
  // is_correct stays unset because nothing scored the record.
  EXPECT_FALSE(back.is_correct.has_value());
  // latency_ms was given as 0.0 and still reads back as a float, not an integer.
  EXPECT_TRUE(back.latency_ms.is_number_float());
}

}  // namespace
}  // namespace tavllm::benchmark
