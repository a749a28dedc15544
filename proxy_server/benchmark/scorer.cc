/*
 * Scores run-record files offline. score_jsonl streams the input: RunRecordLineReader yields
 * lines, RunRecordParser loads records, and _score_known applies a dataset rule.
 * append_run_record_line fills a pending buffer that is flushed to an AtomicFileWriter in chunks
 * of about 1 MiB. ReportBuilder keeps what the report needs. The writer is committed only after
 * the last line, and unknown-dataset warnings are held back until reading ends. _load_records,
 * _score_one and _write_scored provide the same steps for records held in memory.
 */
#include "benchmark/scorer.h"

#include <filesystem>
#include <memory>

#include "benchmark/run_record_file.h"
#include "benchmark/scorer_messages.h"
#include "benchmark/scorer_report_rows.h"
#include "core/errors.h"
#include "core/file_stream.h"
#include "core/files.h"
#include "core/format.h"
#include "core/log.h"
#include "core/text.h"
#include "core/timestamp.h"

namespace tavllm::benchmark {
namespace {

using namespace scorer_messages;

spdlog::logger& logger() { return log::get("benchmark.scorer"); }

// Example: "runs/a.jsonl" gives "runs/a_scored.jsonl" in the same folder.
std::string default_output_path(const std::string& jsonl_path) {
  return fs::join(fs::parent(jsonl_path), fs::stem(jsonl_path) + "_scored.jsonl");
}

enum class Rule { kTenfold, kOcr, kDialogs, kFncall, kNone };

// Expects a key that is already lower-cased and trimmed; spelling aliases share a rule, for
// example "ten-fold" and "mmstar" both use the tenfold rule.
Rule rule_for(std::string_view key) {
  if (key == "quiz" || key == "tenfold" || key == "ten-fold" || key == "ten_fold" || key == "mmstar") {
    return Rule::kTenfold;
  }
  if (key == "ocrbench" || key == "ocr_bench") return Rule::kOcr;
  if (key == "policy_dialogs" || key == "policy-dialogs" || key == "policydialogs") return Rule::kDialogs;
  if (key == "fncall") return Rule::kFncall;
  return Rule::kNone;
}

// Scored lines are written in pieces of about this size.
constexpr size_t kWriteChunk = size_t{1} << 20;

// The dataset key lower-cased; ASCII, the common case, without ICU.
std::string lower_key(const std::string& dataset) {
  // ASCII fast path. At the first byte of 0x80 or above, the partly lowered copy is dropped and
  // text::to_lower lowers the whole original, so "Quiz" gives "quiz".
  std::string out = dataset;
  for (char& c : out) {
    if (static_cast<unsigned char>(c) >= 0x80) return text::to_lower(dataset);
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The record of one line, or nullopt after the warning of a line that
// does not load.
std::optional<BenchmarkRunRecord> read_line(RunRecordParser& parser, const RunRecordText& line,
                                            std::string& failure) {
  // Invalid UTF-8 is reported with its line number and never reaches the parser.
  if (!line.valid_utf8) {
    failure = "line " + std::to_string(line.number) + " is not valid UTF-8";
  } else if (auto rec = parser.read_record(line.text, failure)) {
    return rec;
  }
  logger().warn("{}", format_text(kMsgFailedToParse, {failure.c_str()}));
  return std::nullopt;
}

// The scored file's writer, its folder made first.
std::unique_ptr<fs::AtomicFileWriter> open_scored(const std::string& output_path) {
  // A bare file name has an empty parent, meaning the current directory, so nothing is created.
  const std::string dir = fs::parent(output_path);
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) throw IoError("Could not create directory " + dir + ": " + ec.message());
  }
  return std::make_unique<fs::AtomicFileWriter>(output_path);
}

}  // namespace

BenchmarkScoreReport BenchmarkScorer::score_jsonl(const std::string& jsonl_path,
                                                  const std::optional<std::string>& output_path) const {
  // The output path is chosen up front, but the file is opened only when the first record loads.
  const std::string out_path = output_path ? *output_path : default_output_path(jsonl_path);
  // One line at a time: read, score, write into the temporary scored file,
  // and keep of the record only what the report reads. The scored file
  // replaces output_path only after the last line was read, so output_path
  // may equal jsonl_path.
  RunRecordLineReader reader(jsonl_path);
  RunRecordParser parser;
  std::unique_ptr<fs::AtomicFileWriter> writer;
  std::string pending;  // scored lines not yet written
  scorer_report::ReportBuilder report;
  size_t count = 0;
  // Warnings of records that no rule takes come after the reading's own
  // warnings, as when the whole file is read first.
  std::vector<std::string> unknown;
  const auto log_unknown = [&] {
    for (const auto& message : unknown) logger().warn("{}", message);
    unknown.clear();
  };
  try {
    RunRecordText line;
    std::string failure;
    while (reader.next(line)) {
      auto rec = read_line(parser, line, failure);
      if (!rec) continue;
      // A non-empty result means no rule took the key. is_correct is cleared so the output carries
      // null and not a verdict copied from the input, and the warning is deferred.
      if (auto key = _score_known(*rec)) {
        rec->is_correct.reset();
        unknown.push_back(format_text(kMsgUnknownDataset, {key->c_str(), text_form(rec->item_id).c_str()}));
      }
      // Opening lazily means an input without loadable records creates no folder or file.
      if (!writer) writer = open_scored(out_path);
      append_run_record_line(pending, *rec);
      if (pending.size() >= kWriteChunk) {
        writer->write(pending);
        pending.clear();
      }
      // The record is moved into the report only after its line has been appended, because the
      // report keeps just part of it.
      report.add(std::move(*rec));
      ++count;
    }
  } catch (...) {
    log_unknown();
    throw;
  }
  log_unknown();
  // The writer was never opened here, so returning before the final write avoids using a null
  // writer.
  if (count == 0) {
    logger().warn("{}", format_text(kMsgNoRecords, {jsonl_path.c_str()}));
    return BenchmarkScoreReport{.timestamp = utc_timestamp(), .scores = {}};
  }
  writer->write(pending);
  // Swapping with an empty string releases the buffer's memory, which clear() would keep, before
  // commit and the report build.
  std::string().swap(pending);
  // Commit comes after the whole input was read, which is what allows the output to replace the
  // input file.
  writer->commit();
  logger().info("{}", format_text(kMsgScoredWritten, {out_path.c_str(), static_cast<int>(count)}));
  // finish may still throw TypeError for a bad field, after the scored file is already in place.
  return report.finish();
}

std::vector<BenchmarkRunRecord> BenchmarkScorer::_load_records(const std::string& jsonl_path) const {
  RunRecordLineReader reader(jsonl_path);
  RunRecordParser parser;
  std::vector<BenchmarkRunRecord> records;
  RunRecordText line;
  std::string failure;
  while (reader.next(line)) {
    if (auto rec = read_line(parser, line, failure)) records.push_back(std::move(*rec));
  }
  return records;
}

// Returns the normalised key only when no rule applies; a matched rule changes `rec` and yields
// nullopt.
std::optional<std::string> BenchmarkScorer::_score_known(BenchmarkRunRecord& rec) const {
  std::string lowered = lower_key(rec.dataset);
  // `key` views `lowered`, which must outlive it; the view is copied into a string before
  // returning.
  const std::string_view key = text::trim(lowered);
  switch (rule_for(key)) {
    case Rule::kTenfold:
      _score_tenfold(rec);
      return std::nullopt;
    case Rule::kOcr:
      _score_ocrbench(rec);
      return std::nullopt;
    case Rule::kDialogs:
      _score_policy_dialogs(rec);
      return std::nullopt;
    case Rule::kFncall:
      _score_fncall(rec);
      return std::nullopt;
    case Rule::kNone:
      break;
  }
  return std::string(key);
}

void BenchmarkScorer::_score_one(BenchmarkRunRecord& rec) const {
  // Unlike score_jsonl, the warning is logged at once for each record instead of being deferred.
  if (const auto key = _score_known(rec)) {
    logger().warn("{}", format_text(kMsgUnknownDataset, {key->c_str(), text_form(rec.item_id).c_str()}));
    rec.is_correct.reset();
  }
}

void BenchmarkScorer::_write_scored(const std::vector<BenchmarkRunRecord>& records,
                                   const std::string& output_path) const {
  // The file is opened even for an empty vector, so no records give an empty scored file.
  const auto writer = open_scored(output_path);
  std::string pending;
  // The extra 4096 bytes leave room for the line that crosses the flush threshold.
  pending.reserve(kWriteChunk + 4096);
  for (const auto& rec : records) {
    append_run_record_line(pending, rec);
    if (pending.size() >= kWriteChunk) {
      writer->write(pending);
      pending.clear();
    }
  }
  // The last partial chunk is written before the commit, which replaces output_path.
  writer->write(pending);
  writer->commit();
}

}  // namespace tavllm::benchmark
