// The score report: one aggregate per dataset key and model type.
#include "benchmark/scorer.h"
#include "benchmark/scorer_report_rows.h"

#include <deque>
#include <map>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "core/errors.h"
#include "core/text.h"
#include "core/timestamp.h"
#include "core/json_truth.h"

namespace tavllm::benchmark {
namespace scorer_report {
namespace {


[[noreturn]] void wrong_kind(const ReportRow& rec, const char* field, const char* expected,
                             const Json& value) {
  throw TypeError("Record " + repr_form(rec.item_id) + ": " + field + " must be " + expected +
                  ", got " + kind_name(value));
}

bool is_dialog_key(const std::string& dataset) {
  const std::string lowered = text::to_lower(dataset);
  const std::string_view key = text::trim(lowered);
  return key == "policy_dialogs" || key == "policy-dialogs" || key == "policydialogs";
}

// score_detail as a map; null reads as an empty map, any other kind fails.
const Json& detail_of(const ReportRow& rec) {
  static const Json* const kEmpty = new Json(Json::object());
  if (rec.score_detail.is_null()) return *kEmpty;
  if (!rec.score_detail.is_object()) wrong_kind(rec, "score_detail", "a dict or None", rec.score_detail);
  return rec.score_detail;
}

bool has_error(const ReportRow& rec) { return rec.has_error; }

// Positive values of the three speed fields, summed and counted.
struct SpeedMeans {
  double latency_sum = 0, ttft_sum = 0, tps_sum = 0;
  size_t latency_n = 0, ttft_n = 0, tps_n = 0;

  static double number(const ReportRow& rec, const char* field, const Json& v) {
    if (!v.is_number()) wrong_kind(rec, field, "a number", v);
    return v.get<double>();
  }

  void add(const ReportRow& rec) {
    if (const double v = number(rec, "latency_ms", rec.latency_ms); v > 0) {
      latency_sum += v;
      ++latency_n;
    }
    if (!rec.ttft_ms.is_null()) {
      if (const double v = number(rec, "ttft_ms", rec.ttft_ms); v > 0) {
        ttft_sum += v;
        ++ttft_n;
      }
    }
    if (!rec.tps.is_null()) {
      if (const double v = number(rec, "tps", rec.tps); v > 0) {
        tps_sum += v;
        ++tps_n;
      }
    }
  }

  void fill(DatasetScore& s) const {
    s.avg_latency_ms = latency_n > 0 ? latency_sum / static_cast<double>(latency_n) : 0.0;
    if (ttft_n > 0) s.avg_ttft_ms = ttft_sum / static_cast<double>(ttft_n);
    if (tps_n > 0) s.avg_tps = tps_sum / static_cast<double>(tps_n);
  }
};

Json& entry(Json& breakdown, const std::string& key) {
  auto it = breakdown.find(key);
  if (it == breakdown.end()) {
    breakdown[key] = Json::object({{"total", 0}, {"correct", 0}});
    it = breakdown.find(key);
  }
  return *it;
}

void bump(Json& counter) { counter = counter.get<int64_t>() + 1; }

void count_per_record(const std::vector<const ReportRow*>& group, DatasetScore& s,
                      SpeedMeans& speeds) {
  for (const ReportRow* rec : group) {
    ++s.total_items;
    const bool correct = rec->is_correct == true;
    if (correct) ++s.correct_items;
    if (has_error(*rec)) ++s.error_count;
    const Json& detail = detail_of(*rec);
    std::string key = "unknown";
    for (const char* name : {"subject", "domain", "category"}) {
      const auto it = detail.find(name);
      if (it != detail.end() && json_truthy(*it)) {
        key = text_form(*it);
        break;
      }
    }
    Json& e = entry(s.breakdown, key);
    bump(e["total"]);
    if (correct) bump(e["correct"]);
    speeds.add(*rec);
  }
}

void count_per_task(const std::vector<const ReportRow*>& group, DatasetScore& s,
                    SpeedMeans& speeds) {
  // Tasks by item_id (compared as exact JSON text), in order of first record.
  std::vector<std::vector<const ReportRow*>> tasks;
  std::unordered_map<std::string, size_t> index;
  for (const ReportRow* rec : group) {
    const auto [it, added] = index.emplace(dump_json(rec->item_id), tasks.size());
    if (added) tasks.emplace_back();
    tasks[it->second].push_back(rec);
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
      speeds.add(*rec);
    }
    if (!action_basis) continue;  // not applicable: counted in total_items only
    Json& e = entry(s.breakdown, domain);
    bump(e["total"]);
    if (any_error) {
      ++s.error_count;
    } else if (all_correct) {
      ++s.correct_items;
      bump(e["correct"]);
    }
  }
}

}  // namespace

BenchmarkScoreReport build_report(const std::deque<ReportRow>& records) {
  // std::string orders by bytes, which for UTF-8 is code-point order.
  std::map<std::pair<std::string, std::string>, std::vector<const ReportRow*>> groups;
  // Records of one group usually follow each other: the last group is
  // tried before the map.
  std::vector<const ReportRow*>* last = nullptr;
  const ReportRow* last_row = nullptr;
  for (const auto& rec : records) {
    if (last == nullptr || rec.dataset != last_row->dataset || rec.model_type != last_row->model_type) {
      last = &groups[{rec.dataset, rec.model_type}];
    }
    last->push_back(&rec);
    last_row = &rec;
  }

  BenchmarkScoreReport report;
  for (const auto& [key, group] : groups) {
    DatasetScore s;
    s.dataset = key.first;
    s.model_type = key.second;
    SpeedMeans speeds;
    if (is_dialog_key(key.first)) {
      count_per_task(group, s, speeds);
    } else {
      count_per_record(group, s, speeds);
    }
    for (auto& [name, e] : s.breakdown.items()) {
      const auto total = e["total"].get<int64_t>();
      e["accuracy"] = total > 0 ? static_cast<double>(e["correct"].get<int64_t>()) / static_cast<double>(total) : 0.0;
    }
    s.accuracy = s.total_items > 0
                     ? static_cast<double>(s.correct_items) / static_cast<double>(s.total_items)
                     : 0.0;
    speeds.fill(s);
    report.scores.push_back(std::move(s));
  }
  report.timestamp = utc_timestamp();
  return report;
}

namespace {

template <typename Record>
ReportRow row_of(Record&& rec) {
  ReportRow row;
  row.dataset = std::forward<Record>(rec).dataset;
  row.model_type = std::forward<Record>(rec).model_type;
  row.item_id = std::forward<Record>(rec).item_id;
  row.is_correct = rec.is_correct;
  row.has_error = json_truthy(rec.error);
  row.latency_ms = rec.latency_ms;
  row.ttft_ms = rec.ttft_ms;
  row.tps = rec.tps;
  const Json& detail = rec.score_detail;
  if (detail.is_object()) {
    row.score_detail = Json::object();
    for (const char* name : {"subject", "domain", "category", "reward_basis"}) {
      const auto it = detail.find(name);
      if (it == detail.end()) continue;
      if constexpr (std::is_const_v<std::remove_reference_t<Record>>) {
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

ReportRow report_row(const BenchmarkRunRecord& rec) { return row_of(rec); }
ReportRow report_row(BenchmarkRunRecord&& rec) { return row_of(std::move(rec)); }

}  // namespace scorer_report

BenchmarkScoreReport BenchmarkScorer::_build_report(const std::vector<BenchmarkRunRecord>& records) const {
  std::deque<scorer_report::ReportRow> rows;
  for (const auto& rec : records) rows.push_back(scorer_report::report_row(rec));
  return scorer_report::build_report(rows);
}

}  // namespace tavllm::benchmark
