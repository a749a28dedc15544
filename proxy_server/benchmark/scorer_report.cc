// The score report: one aggregate per dataset key and model type.
#include "benchmark/scorer.h"

#include <type_traits>
#include <utility>
#include <vector>

#include "benchmark/scorer_report_rows.h"
#include "core/errors.h"
#include "core/json_members.h"
#include "core/json_truth.h"
#include "core/keyed_hash.h"
#include "core/text.h"
#include "core/timestamp.h"

namespace tavllm::benchmark {
namespace scorer_report {
namespace {

template <typename Record>
[[noreturn]] void wrong_kind(const Record& rec, const char* field, const char* expected, const Json& value) {
  throw TypeError("Record " + repr_form(rec.item_id) + ": " + field + " must be " + expected +
                  ", got " + kind_name(value));
}

bool is_dialog_key(const std::string& dataset) {
  const std::string lowered = text::to_lower(dataset);
  const std::string_view key = text::trim(lowered);
  return key == "policy_dialogs" || key == "policy-dialogs" || key == "policydialogs";
}

// score_detail as a map; null reads as an empty map, any other kind fails.
template <typename Record>
const Json& detail_of(const Record& rec) {
  static const Json* const kEmpty = new Json(Json::object());
  if (rec.score_detail.is_null()) return *kEmpty;
  if (!rec.score_detail.is_object()) wrong_kind(rec, "score_detail", "a dict or None", rec.score_detail);
  return rec.score_detail;
}

bool has_error(const BenchmarkRunRecord& rec) { return json_truthy(rec.error); }
bool has_error(const ReportRow& rec) { return rec.has_error; }

// A number of any kind as its nearest double: an integer beyond 64 bits
// counts too (beyond the double range as an infinity); a boolean does not.
template <typename Record>
double speed_number(const Record& rec, const char* field, const Json& v) {
  if (!is_json_number(v)) wrong_kind(rec, field, "a number", v);
  return json_number_as_double(v);
}

template <typename Record>
void add_speeds(SpeedMeans& m, const Record& rec) {
  if (const double v = speed_number(rec, "latency_ms", rec.latency_ms); v > 0) {
    m.latency_sum += v;
    ++m.latency_n;
  }
  if (!rec.ttft_ms.is_null()) {
    if (const double v = speed_number(rec, "ttft_ms", rec.ttft_ms); v > 0) {
      m.ttft_sum += v;
      ++m.ttft_n;
    }
  }
  if (!rec.tps.is_null()) {
    if (const double v = speed_number(rec, "tps", rec.tps); v > 0) {
      m.tps_sum += v;
      ++m.tps_n;
    }
  }
}

void fill_speeds(const SpeedMeans& m, DatasetScore& s) {
  s.avg_latency_ms = m.latency_n > 0 ? m.latency_sum / static_cast<double>(m.latency_n) : 0.0;
  if (m.ttft_n > 0) s.avg_ttft_ms = m.ttft_sum / static_cast<double>(m.ttft_n);
  if (m.tps_n > 0) s.avg_tps = m.tps_sum / static_cast<double>(m.tps_n);
}

// The breakdown's entry for `key`, added at the end (counts at zero) when
// new. Found through `index` (name -> position in the breakdown): looking
// each record's name up in the breakdown itself would cost the square of
// the names' number.
Json& entry(Json& breakdown, KeyedStringMap<size_t>& index, const std::string& key) {
  const auto [at, added] = index.try_emplace(key, breakdown.size());
  if (added) json_detail::append_member(breakdown, std::string(key), Json::object({{"total", 0}, {"correct", 0}}));
  return breakdown.get_ref<Json::object_t&>().begin()[static_cast<std::ptrdiff_t>(at->second)].second;
}

void bump(Json& counter) { counter = counter.get<int64_t>() + 1; }

// One record of a per-record group, in file order.
void count_record(const BenchmarkRunRecord& rec, DatasetScore& s, SpeedMeans& speeds,
                  KeyedStringMap<size_t>& breakdown_index) {
  ++s.total_items;
  const bool correct = rec.is_correct == true;
  if (correct) ++s.correct_items;
  if (has_error(rec)) ++s.error_count;
  const Json& detail = detail_of(rec);
  std::string key = "unknown";
  for (const char* name : {"subject", "domain", "category"}) {
    const auto it = detail.find(name);
    if (it != detail.end() && json_truthy(*it)) {
      key = text_form(*it);
      break;
    }
  }
  Json& e = entry(s.breakdown, breakdown_index, key);
  bump(e["total"]);
  if (correct) bump(e["correct"]);
  add_speeds(speeds, rec);
}

void count_per_task(const std::deque<ReportRow>& group, DatasetScore& s, SpeedMeans& speeds,
                    KeyedStringMap<size_t>& breakdown_index) {
  // Tasks by item_id (compared as exact JSON text), in order of first record.
  std::vector<std::vector<const ReportRow*>> tasks;
  KeyedStringMap<size_t> index;  // ids from a record file: keyed
  for (const ReportRow& rec : group) {
    const auto [it, added] = index.emplace(dump_json(rec.item_id), tasks.size());
    if (added) tasks.emplace_back();
    tasks[it->second].push_back(&rec);
  }
  for (const auto& task : tasks) {
    ++s.total_items;
    std::string domain = "unknown";
    bool action_basis = false;
    bool any_error = false;
    bool all_correct = true;
    for (const ReportRow* rec : task) {
      const Json& detail = detail_of(*rec);
      if (const auto it = detail.find("domain"); it != detail.end() && json_truthy(*it)) {
        domain = text_form(*it);
      }
      if (const auto it = detail.find("reward_basis"); it != detail.end()) {
        if (!it->is_array()) wrong_kind(*rec, "reward_basis", "a list", *it);
        for (const auto& kind : *it) {
          if (kind.is_string() && kind.get_ref<const std::string&>() == "ACTION") action_basis = true;
        }
      }
      any_error = any_error || has_error(*rec);
      all_correct = all_correct && rec->is_correct == true;
      add_speeds(speeds, *rec);
    }
    if (!action_basis) continue;  // not applicable: counted in total_items only
    Json& e = entry(s.breakdown, breakdown_index, domain);
    bump(e["total"]);
    if (any_error) {
      ++s.error_count;
    } else if (all_correct) {
      ++s.correct_items;
      bump(e["correct"]);
    }
  }
}

template <typename Record>
ReportRow row_of(Record&& rec) {
  constexpr bool kCopy = std::is_const_v<std::remove_reference_t<Record>>;
  ReportRow row;
  if constexpr (kCopy) {
    row.item_id = rec.item_id;
  } else {
    row.item_id = std::move(rec.item_id);
  }
  row.is_correct = rec.is_correct;
  row.has_error = json_truthy(rec.error);
  row.latency_ms = rec.latency_ms;
  row.ttft_ms = rec.ttft_ms;
  row.tps = rec.tps;
  const Json& detail = rec.score_detail;
  if (detail.is_object()) {
    row.score_detail = Json::object();
    for (const char* name : {"domain", "reward_basis"}) {
      const auto it = detail.find(name);
      if (it == detail.end()) continue;
      if constexpr (kCopy) {
        row.score_detail[name] = *it;
      } else {
        row.score_detail[name] = std::move(rec.score_detail[name]);
      }
    }
  } else if (detail.is_array()) {
    row.score_detail = Json::array();
  } else if (detail.is_string()) {
    row.score_detail = "";
  } else {
    row.score_detail = detail;  // null or a scalar
  }
  return row;
}

}  // namespace

ReportBuilder::Group& ReportBuilder::group_of(const BenchmarkRunRecord& rec) {
  // Records of one group usually follow each other.
  if (last_ != nullptr && rec.dataset == last_key_.first && rec.model_type == last_key_.second) return *last_;
  last_key_ = {rec.dataset, rec.model_type};
  const auto [it, added] = groups_.try_emplace(last_key_);
  if (added) {
    it->second.dialogs = is_dialog_key(rec.dataset);
    it->second.score.dataset = rec.dataset;
    it->second.score.model_type = rec.model_type;
  }
  last_ = &it->second;
  return *last_;
}

template <typename Record>
void ReportBuilder::add_record(Record&& rec) {
  Group& g = group_of(rec);
  if (g.dialogs) {
    g.rows.push_back(row_of(std::forward<Record>(rec)));
    return;
  }
  if (g.failure) return;  // the group stops counting at its first error
  try {
    count_record(rec, g.score, g.speeds, g.breakdown_index);
  } catch (const TypeError& e) {
    g.failure = e.what();
  }
}

void ReportBuilder::add(const BenchmarkRunRecord& rec) { add_record(rec); }
void ReportBuilder::add(BenchmarkRunRecord&& rec) { add_record(std::move(rec)); }

BenchmarkScoreReport ReportBuilder::finish() {
  // Groups in byte order of (dataset, model_type), which for UTF-8 is
  // code-point order; the first group that fails decides the error.
  BenchmarkScoreReport report;
  for (auto& [key, g] : groups_) {
    DatasetScore& s = g.score;
    if (g.dialogs) {
      count_per_task(g.rows, s, g.speeds, g.breakdown_index);
    } else if (g.failure) {
      throw TypeError(*g.failure);
    }
    for (auto& [name, e] : s.breakdown.items()) {
      const auto total = e["total"].get<int64_t>();
      e["accuracy"] = total > 0 ? static_cast<double>(e["correct"].get<int64_t>()) / static_cast<double>(total) : 0.0;
    }
    s.accuracy = s.total_items > 0
                     ? static_cast<double>(s.correct_items) / static_cast<double>(s.total_items)
                     : 0.0;
    fill_speeds(g.speeds, s);
    report.scores.push_back(std::move(s));
  }
  report.timestamp = utc_timestamp();
  return report;
}

}  // namespace scorer_report

BenchmarkScoreReport BenchmarkScorer::_build_report(const std::vector<BenchmarkRunRecord>& records) const {
  scorer_report::ReportBuilder builder;
  for (const auto& rec : records) builder.add(rec);
  return builder.finish();
}

}  // namespace tavllm::benchmark
