// Records that pass between the benchmark evaluator, the scorer and their
// callers: the run record (one model call of a benchmark run, one line of a
// run-record file) and the score report.
//
// Values that the evaluator copies from a runner result or a benchmark item
// are kept as Json, exactly as they came (an integer stays an integer, 0.0
// stays a float, null stays null), so a record written to a file reads back
// with the same values. Fields that the evaluator itself computes have fixed
// C++ types.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace tavllm::benchmark {

// One model call of a benchmark run. The members are the record's 30 fields in
// file order; the evaluator fills the first 29, the scorer sets `is_correct`
// and extends `score_detail`.
struct BenchmarkRunRecord {
  int64_t entry_index = 0;      // the raw item's position in the evaluated list
  Json conv_index = 0;          // 0, or the dialog turn's index as the item gives it
  int64_t repeat = 0;           // repeat number, from 0
  std::string model_type{};     // the runner's model_name
  std::string dataset{};        // dataset value of the run (resume, scorer dispatch, report)
  Json item_id = "";            // the converted item's item_id
  bool is_summary = false;
  Json expected_tool_name{};    // text or null
  bool has_verifier = false;
  Json actual_has_tool_calls = false;  // a boolean; null in a foreign file reads as false
  int64_t tool_call_count = 0;
  Json tool_names = Json::array();     // one name (or null / "unknown") per tool call
  bool name_matched = false;
  Json verifier_passed{};       // always null
  Json verifier_reason{};       // always null
  Json response_text{};         // text or null
  Json response_tool_calls{};   // list of tool-call records, or null
  Json finish_reason = "stop";
  Json error{};                 // text or null
  Json latency_ms = 0.0;        // milliseconds
  Json prefill_ms{};            // milliseconds or null
  Json decode_ms{};             // milliseconds or null
  Json ttft_ms{};               // milliseconds or null
  Json tps{};                   // tokens per second or null
  Json total_tokens = 0;
  Json completion_tokens = 0;
  Json token_count = 0;
  Json score_detail = Json::object();  // scoring inputs; the scorer adds its keys
  std::string timestamp{};      // utc_timestamp() when made
  std::optional<bool> is_correct{};    // nullopt = not scored / no verdict (null)

  bool operator==(const BenchmarkRunRecord&) const = default;
};

// All 30 fields, in order, every one present (null where the value is null).
void to_json(Json& j, const BenchmarkRunRecord& record);
// The record's JSON text on one line, exactly as dump_json(Json(record))
// writes it, without copying the record into a Json first.
std::string dump_run_record(const BenchmarkRunRecord& record);
// Builds a record from the members of a JSON object; an absent member keeps
// the field's default and unknown members are ignored. Throws TypeError when
// `j` is not an object or a member of a typed field has another kind (the
// message names the member); a null `is_correct` is "not scored".
void from_json(const Json& j, BenchmarkRunRecord& record);
// The same, moving the members out of `j` (left valid but unspecified).
BenchmarkRunRecord run_record_from_json(Json&& j);

// Aggregate of one dataset and model type.
struct DatasetScore {
  std::string dataset{};
  std::string model_type{};
  int64_t total_items = 0;
  int64_t correct_items = 0;
  double accuracy = 0.0;
  int64_t error_count = 0;
  double avg_latency_ms = 0.0;
  std::optional<double> avg_ttft_ms{};
  std::optional<double> avg_tps{};
  // Key -> {"total": int, "correct": int, "accuracy": float}, in first-seen order.
  Json breakdown = Json::object();

  bool operator==(const DatasetScore&) const = default;
};

// The result of scoring a run-record file. A report of no records has no
// scores; its timestamp is the time it was made.
struct BenchmarkScoreReport {
  std::string timestamp{};  // utc_timestamp() of when the report was built
  std::vector<DatasetScore> scores{};

  bool operator==(const BenchmarkScoreReport&) const = default;
};

// Fields in declaration order; null for absent means.
void to_json(Json& j, const DatasetScore& score);
void to_json(Json& j, const BenchmarkScoreReport& report);

}  // namespace tavllm::benchmark
