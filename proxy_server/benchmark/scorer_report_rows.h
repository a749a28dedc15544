// What the score report reads of a scored record (internal to the scorer).
// The scoring driver keeps one row per record instead of the whole record,
// so that scoring a file needs memory for the report only.
#pragma once

#include <deque>
#include <optional>
#include <string>

#include "benchmark/schema.h"
#include "core/json.h"

namespace tavllm::benchmark::scorer_report {

struct ReportRow {
  std::string dataset{};
  std::string model_type{};
  Json item_id{};
  std::optional<bool> is_correct{};
  bool has_error = false;  // the record's error is truthy
  Json latency_ms{};
  Json ttft_ms{};
  Json tps{};
  // score_detail: of a map only the members that the report looks up; a
  // value of another kind becomes an empty value of that kind (only its kind
  // shows, in the report's error).
  Json score_detail{};
};

// The row of a record; the second form moves what it keeps out of `rec`.
ReportRow report_row(const BenchmarkRunRecord& rec);
ReportRow report_row(BenchmarkRunRecord&& rec);

// The report over the rows (see BenchmarkScorer::_build_report).
BenchmarkScoreReport build_report(const std::deque<ReportRow>& rows);

}  // namespace tavllm::benchmark::scorer_report
