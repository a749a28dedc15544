/*
 * Checks the benchmark run-record schema end to end. A BenchmarkRunRecord must convert to a JSON
 * object with its keys in a fixed order, and converting that object back must rebuild an equal
 * record with each number keeping its kind. Reading refuses members of the wrong type, the line
 * reader splits a file into numbered lines and gives each a status, and a failed write raises
 * IoError. sample_record supplies awkward values and read_lines collects the reader's callbacks so
 * the tests can index the results.
 */
#include "benchmark/schema.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "benchmark/run_record_file.h"
#include "core/errors.h"

namespace tavllm::benchmark {
namespace {

// Fills members with values that are hard to serialise: non-ASCII text, nulls inside arrays and as
// whole members, a float zero next to integer 12, a very large double, the largest 64-bit unsigned
// value and a negative count.
BenchmarkRunRecord sample_record() {
  BenchmarkRunRecord r;
  r.entry_index = 7;
  r.conv_index = 2;
  r.repeat = 1;
  r.model_type = "qwen-7b.gguf";
  r.dataset = "policy_dialogs";
  r.item_id = "tau2_airline_ünï_0001";
  r.is_summary = true;
  r.expected_tool_name = "book_flight";
  r.actual_has_tool_calls = true;
  r.tool_call_count = 2;
  // A text next to a null keeps the array's elements of mixed kinds through the round trip.
  r.tool_names = Json::array({"book_flight", nullptr});
  r.name_matched = true;
  // U+2028 and U+0085 count as line breaks to some readers; the round-trip test requires the
  // writer to keep them inside the single output line.
  r.response_text = "Réponse \u2028 avec\u0085 sauts";
  r.response_tool_calls = parse_json(
      R"([{"id": "call_1", "type": "function", "function": {"name": "book_flight", "arguments": "{\"x\": 1}"}},
          {"id": "call_2", "type": "function", "function": {"name": null}}])");
  r.finish_reason = nullptr;
  r.error = "Loop detected";
  r.latency_ms = 0.0;
  r.prefill_ms = 12;
  r.decode_ms = 1.5e16;
  r.ttft_ms = nullptr;
  r.tps = 33.25;
  // 2^64-1 fits only an unsigned JSON number, so the round trip shows whether the unsigned kind is
  // kept.
  r.total_tokens = 18446744073709551615ULL;
  r.completion_tokens = -3;
  r.token_count = 0;
  r.score_detail = parse_json(R"({"domain": "airline", "reward_basis": ["ACTION"], "x": {"y": [1.0, 2]}})");
  r.timestamp = "2026-01-02T03:04:05.000006+00:00";
  return r;
}

// Moves each RunRecordLine out of the for_each_run_record_line callback into a vector, in the
// order the callback sees them.
std::vector<RunRecordLine> read_lines(std::string_view content) {
  std::vector<RunRecordLine> out;
  for_each_run_record_line(content, [&](RunRecordLine&& line) { out.push_back(std::move(line)); });
  return out;
}

TEST(RunRecord, JsonHasAllThirtyFieldsInOrderWithNullIsCorrect) {
  const Json j = BenchmarkRunRecord{};
  std::vector<std::string> keys;
  // The expected list is not alphabetical, so comparing key sequences checks the stored member
  // order as well as the set of names.
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  const std::vector<std::string> expected = {
      "entry_index", "conv_index", "repeat", "model_type", "dataset", "item_id", "is_summary",
      "expected_tool_name", "has_verifier", "actual_has_tool_calls", "tool_call_count", "tool_names",
      "name_matched", "verifier_passed", "verifier_reason", "response_text", "response_tool_calls",
      "finish_reason", "error", "latency_ms", "prefill_ms", "decode_ms", "ttft_ms", "tps",
      "total_tokens", "completion_tokens", "token_count", "score_detail", "timestamp", "is_correct"};
  EXPECT_EQ(keys, expected);
  EXPECT_TRUE(j["is_correct"].is_null());
  // A default latency_ms prints as "0.0", so the default is a float rather than the integer 0.
  EXPECT_EQ(dump_json(j["latency_ms"]), "0.0");
}

TEST(RunRecord, LineRoundTripKeepsEveryValueAndKind) {
  const BenchmarkRunRecord record = sample_record();
  std::ostringstream out;
  write_run_record_line(out, record);
  const std::string text = out.str();
  ASSERT_EQ(text.back(), '\n');
  ASSERT_EQ(text.find('\n'), text.size() - 1);  // one line: U+2028 and U+0085 stay inside it

  const auto lines = read_lines(text);
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_EQ(lines[0].status, RunRecordLine::Status::kParsed);
  const auto back = lines[0].value.get<BenchmarkRunRecord>();
  EXPECT_EQ(back, record);
  EXPECT_FALSE(back.is_correct.has_value());
  // Kinds survive: 0.0 stays a float, 12 an integer, the huge count unsigned.
  EXPECT_TRUE(back.latency_ms.is_number_float());
  EXPECT_TRUE(back.prefill_ms.is_number_integer());
  EXPECT_TRUE(back.total_tokens.is_number_unsigned());
  // Equal records could still print differently, so the dumped texts are also compared to catch a
  // change of number kind or member order.
  EXPECT_EQ(dump_json(Json(back)), dump_json(Json(record)));
  // The direct writer gives the same text, also for a default record.
  EXPECT_EQ(dump_run_record(record), dump_json(Json(record)));
  EXPECT_EQ(dump_run_record(BenchmarkRunRecord{}), dump_json(Json(BenchmarkRunRecord{})));
}

TEST(RunRecord, FromJsonTakesDefaultsForAbsentMembersAndRefusesWrongKinds) {
  // An empty object must give a default record: absent members take their defaults instead of
  // raising errors.
  const auto empty = Json::object().get<BenchmarkRunRecord>();
  EXPECT_EQ(empty, BenchmarkRunRecord{});

  // The unknown member "extra" is ignored, and a false is_correct reads as an optional that holds
  // false, not as an empty one.
  auto scored = parse_json(R"({"dataset": "quiz", "is_correct": false, "extra": 1})").get<BenchmarkRunRecord>();
  EXPECT_EQ(scored.dataset, "quiz");
  EXPECT_EQ(scored.is_correct, std::optional<bool>(false));

  struct Case {
    const char* json;
    const char* member;
  };
  // Each case must throw TypeError with the offending member's name in its message, or "record"
  // when the top level is not an object. Null is refused for a text member, "1" and 1.5 for an
  // integer, and 1 for a bool.
  const Case refused[] = {
      {.json = R"([])", .member = "record"},
      {.json = R"(null)", .member = "record"},
      {.json = R"({"dataset": 5})", .member = "dataset"},
      {.json = R"({"model_type": null})", .member = "model_type"},
      {.json = R"({"repeat": "1"})", .member = "repeat"},
      {.json = R"({"entry_index": 1.5})", .member = "entry_index"},
      {.json = R"({"is_summary": 1})", .member = "is_summary"},
      {.json = R"({"is_correct": "yes"})", .member = "is_correct"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.json);
    try {
      (void)parse_json(c.json).get<BenchmarkRunRecord>();
      ADD_FAILURE() << "accepted";
    } catch (const TypeError& e) {
      EXPECT_NE(std::string(e.what()).find(c.member), std::string::npos) << e.what();
    }
  }
}

TEST(RunRecordFile, SplitsOnlyAtLfCrLfAndLoneCrAndSkipsBlankLines) {
  const std::string content =
      "{\"a\": 1}\r\n"
      "  \t \n"
      "{\"b\": \"x\u2028y\u0085z\"}\x1c\r"  // U+001C is white space at a line's end
      "\r"
      " {\"c\": 3} \n"
      "\xEF\xBB\xBF{\"bom\": 1}\n"
      "{\"bad\": \"\xC3\x28\"}\n"
      "not json\n"
      "[1, 2]";  // no final line feed
  const auto lines = read_lines(content);
  ASSERT_EQ(lines.size(), 7u);
  using S = RunRecordLine::Status;
  struct Expect {
    size_t number;
    S status;
    const char* value;
  };
  const Expect expected[] = {
      {.number = 1, .status = S::kParsed, .value = R"({"a": 1})"},
      {.number = 3, .status = S::kParsed, .value = "{\"b\": \"x\u2028y\u0085z\"}"},
      {.number = 5, .status = S::kParsed, .value = R"({"c": 3})"},
      {.number = 6, .status = S::kNotJson, .value = nullptr},
      {.number = 7, .status = S::kNotUtf8, .value = nullptr},
      {.number = 8, .status = S::kNotJson, .value = nullptr},
      {.number = 9, .status = S::kParsed, .value = "[1, 2]"},
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lines[i].number, expected[i].number);
    EXPECT_EQ(lines[i].status, expected[i].status);
    if (expected[i].value != nullptr) {
      EXPECT_EQ(dump_json(lines[i].value), expected[i].value);
    }
    // Every line that fails to parse must carry an error text.
    if (expected[i].status != S::kParsed) {
      EXPECT_FALSE(lines[i].error.empty());
    }
  }
}

TEST(RunRecordFile, WriteToAFullDeviceThrowsIoError) {
  // Opening /dev/full succeeds, but writes to it fail for lack of space; the test is skipped where
  // the device cannot be opened.
  std::ofstream full("/dev/full");
  if (!full) GTEST_SKIP() << "no /dev/full";
  // The failed write must come out as an IoError exception instead of being left only in the
  // stream's state.
  EXPECT_THROW(write_run_record_line(full, Json::object({{"a", std::string(10000, 'x')}})), IoError);
}

}  // namespace
}  // namespace tavllm::benchmark
