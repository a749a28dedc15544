// The score report built record by record (internal to the scorer). The
// scoring driver hands each scored record to a ReportBuilder and keeps
// nothing else of it: records of a per-record group are counted at once, and
// only dialog records, which are counted per task, are kept as small rows.
// Thread safety: one thread at a time.
#pragma once

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "benchmark/schema.h"
#include "core/json.h"
#include "core/keyed_hash.h"

namespace tavllm::benchmark::scorer_report {

// What the report reads of a dialog record.
struct ReportRow {
  Json item_id{};
  std::optional<bool> is_correct{};
  bool has_error = false;  // the record's error is truthy
  Json latency_ms{};
  Json ttft_ms{};
  Json tps{};
  // score_detail: of a map only "domain" and "reward_basis"; a value of
  // another kind becomes an empty value of that kind (only its kind shows,
  // in the report's error).
  Json score_detail{};
};

// Running sums of the positive values of the three speed fields.
struct SpeedMeans {
  double latency_sum = 0, ttft_sum = 0, tps_sum = 0;
  size_t latency_n = 0, ttft_n = 0, tps_n = 0;
};

class ReportBuilder {
 public:
  // Counts a scored record; the second form may move what it keeps out of
  // `rec`. Never throws for a record's values: a field of the wrong kind is
  // reported by finish(), as _build_report reports it.
  void add(const BenchmarkRunRecord& rec);
  void add(BenchmarkRunRecord&& rec);

  // The report over every record added (see BenchmarkScorer::_build_report);
  // throws its TypeError.
  BenchmarkScoreReport finish();

 private:
  struct Group {
    bool dialogs = false;
    DatasetScore score{};
    SpeedMeans speeds{};
    std::optional<std::string> failure{};  // per-record groups: the first error
    std::deque<ReportRow> rows{};          // dialog groups: their records
    // Position of each name in score.breakdown: names come from a record
    // file, as many as it has records.
    KeyedStringMap<size_t> breakdown_index{};
  };
  template <typename Record>
  void add_record(Record&& rec);
  Group& group_of(const BenchmarkRunRecord& rec);

  std::map<std::pair<std::string, std::string>, Group> groups_;
  Group* last_ = nullptr;  // the group of the last record, tried first
  std::pair<std::string, std::string> last_key_;
};

}  // namespace tavllm::benchmark::scorer_report
