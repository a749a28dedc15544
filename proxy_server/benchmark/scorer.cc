#include "benchmark/scorer.h"

#include <filesystem>

#include "benchmark/format_line.h"
#include "benchmark/run_record_file.h"
#include "benchmark/scorer_messages.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/log.h"
#include "core/text.h"
#include "core/timestamp.h"

namespace tavllm::benchmark {
namespace {

using namespace scorer_messages;

spdlog::logger& logger() { return log::get("benchmark.scorer"); }

std::string default_output_path(const std::string& jsonl_path) {
  return fs::join(fs::parent(jsonl_path), fs::stem(jsonl_path) + "_scored.jsonl");
}

enum class Rule { kTenfold, kOcr, kDialogs, kFncall, kNone };

Rule rule_for(std::string_view key) {
  if (key == "quiz" || key == "tenfold" || key == "ten-fold" || key == "ten_fold" || key == "mmstar") {
    return Rule::kTenfold;
  }
  if (key == "ocrbench" || key == "ocr_bench") return Rule::kOcr;
  if (key == "policy_dialogs" || key == "policy-dialogs" || key == "policydialogs") return Rule::kDialogs;
  if (key == "fncall") return Rule::kFncall;
  return Rule::kNone;
}

}  // namespace

BenchmarkScoreReport BenchmarkScorer::score_jsonl(const std::string& jsonl_path,
                                                  const std::optional<std::string>& output_path) const {
  const std::string out_path = output_path ? *output_path : default_output_path(jsonl_path);
  std::vector<BenchmarkRunRecord> records = _load_records(jsonl_path);
  if (records.empty()) {
    logger().warn("{}", format_line(kMsgNoRecords, jsonl_path.c_str()));
    return BenchmarkScoreReport{.timestamp = utc_timestamp(), .scores = {}};
  }
  for (auto& rec : records) _score_one(rec);
  _write_scored(records, out_path);
  logger().info("{}", format_line(kMsgScoredWritten, out_path.c_str(), static_cast<int>(records.size())));
  return _build_report(records);
}

std::vector<BenchmarkRunRecord> BenchmarkScorer::_load_records(const std::string& jsonl_path) const {
  const std::string content = fs::read_file(jsonl_path);
  std::vector<BenchmarkRunRecord> records;
  for_each_run_record_line(content, [&](RunRecordLine&& line) {
    std::string failure;
    if (line.status != RunRecordLine::Status::kParsed) {
      failure = line.error;
    } else {
      try {
        records.push_back(run_record_from_json(std::move(line.value)));
        return;
      } catch (const Error& e) {
        failure = e.what();
      }
    }
    logger().warn("{}", format_line(kMsgFailedToParse, failure.c_str()));
  });
  return records;
}

void BenchmarkScorer::_score_one(BenchmarkRunRecord& rec) const {
  const std::string lowered = text::to_lower(rec.dataset);
  const std::string_view key = text::trim(lowered);
  switch (rule_for(key)) {
    case Rule::kTenfold:
      _score_tenfold(rec);
      return;
    case Rule::kOcr:
      _score_ocrbench(rec);
      return;
    case Rule::kDialogs:
      _score_policy_dialogs(rec);
      return;
    case Rule::kFncall:
      _score_fncall(rec);
      return;
    case Rule::kNone:
      break;
  }
  const std::string key_text(key);
  logger().warn("{}", format_line(kMsgUnknownDataset, key_text.c_str(), text_form(rec.item_id).c_str()));
  rec.is_correct.reset();
}

void BenchmarkScorer::_write_scored(const std::vector<BenchmarkRunRecord>& records,
                                   const std::string& output_path) const {
  // Lines first, then one buffer of the exact size: no regrowth of a
  // buffer as large as the whole file.
  std::vector<std::string> lines;
  lines.reserve(records.size());
  size_t total = 0;
  for (const auto& rec : records) {
    lines.push_back(dump_run_record(rec) + '\n');
    total += lines.back().size();
  }
  std::string data;
  data.reserve(total);
  for (auto& line : lines) {
    data += line;
    std::string().swap(line);
  }
  const std::string dir = fs::parent(output_path);
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) throw IoError("Could not create directory " + dir + ": " + ec.message());
  }
  fs::write_file_atomic(output_path, data);
}

}  // namespace tavllm::benchmark
