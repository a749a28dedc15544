// BenchmarkScorer: scores a run-record file offline.
//
// score_jsonl reads every record of a run-record file, scores each by the
// rule of its dataset key (lower-cased, then trimmed), writes the scored
// records to a scored file and returns the score report. The rules change the
// record they are given in place: they set `is_correct` (true, false, or
// nullopt where they cannot decide) and add their keys to `score_detail`;
// they log nothing and throw nothing of their own.
//
// Logging: logger "benchmark.scorer", from score_jsonl and its helpers only.
// Thread safety: the scorer holds no state; one object may serve several
// threads at once as long as they score different records.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "benchmark/schema.h"
#include "core/json.h"

namespace tavllm::benchmark {

// How _compare_args reads the expected side.
struct CompareArgsOptions {
  // A lone expected "" marks the parameter optional, as a list of acceptable
  // values holding "" does: the function-calling loader stores [""] so. In
  // dialogs' expected actions "" is the literal empty text.
  bool lone_empty_text_optional = false;
};

class BenchmarkScorer {
 public:
  // Subjects that select the handwritten-formula normalisation of OCR scoring
  // (case-sensitive substrings of the subject).
  static constexpr std::array<std::string_view, 2> HMER_TYPES = {
      "HMER", "Handwritten Mathematical Expression Recognition"};

  // Scores `jsonl_path` and writes the scored file to `output_path`, by
  // default beside the input: its name without the last extension plus
  // "_scored.jsonl". The input is read, scored and written a line at a
  // time; of each record only what the report reads is kept, so memory
  // stays well below the file's size. The scored file is written atomically
  // (a temporary file beside it, renamed over output_path once the last line
  // was read; parent folders created at the first record): a failure leaves
  // no partial file and an existing file as it was, and output_path may
  // equal jsonl_path. The warnings of records that no rule takes follow
  // those of unloadable lines, as if the whole file was read first.
  // A file with no loadable record logs a warning and returns a report with
  // no scores (timestamp now); nothing is created then.
  // Throws NotFoundError / IoError when the input cannot be read, IoError
  // when the scored file cannot be written, TypeError when a record's field
  // that the report needs has the wrong kind (after the scored file is
  // written). Lines that are not one JSON object of a record (bad UTF-8
  // included) are skipped with a warning.
  BenchmarkScoreReport score_jsonl(const std::string& jsonl_path,
                                   const std::optional<std::string>& output_path = std::nullopt) const;

  // The records of a run-record file, in file order; unloadable lines are
  // skipped with "Failed to parse record: ..." warnings.
  std::vector<BenchmarkRunRecord> _load_records(const std::string& jsonl_path) const;
  // Dispatches one record to the rule of its dataset key; a key without a
  // rule logs a warning and sets is_correct to nullopt.
  void _score_one(BenchmarkRunRecord& rec) const;
  // The rule of the record's dataset key, applied; or, when no rule takes
  // the key, the key (lower-cased, then trimmed) with the record untouched.
  std::optional<std::string> _score_known(BenchmarkRunRecord& rec) const;
  // Writes the scored file atomically (see score_jsonl).
  void _write_scored(const std::vector<BenchmarkRunRecord>& records,
                     const std::string& output_path) const;

  // Multiple choice: reads the answer letter of response_text and compares
  // it with score_detail's "ground_truth" (upper-cased); sets
  // "extracted_answer".
  void _score_tenfold(BenchmarkRunRecord& rec) const;
  // The answer letter "A".."J" read from a reply by the pattern cascade, or
  // nullopt. Never throws for any valid UTF-8 text (invalid bytes are read
  // as U+FFFD).
  static std::optional<std::string> _extract_quiz_answer(std::string_view text);

  // OCR: normalised substring test of the ground truth(s) in the reply; sets
  // "extracted_answer", "ground_truth" and "is_hmer".
  void _score_ocrbench(BenchmarkRunRecord& rec) const;

  // Dialog turn: pairs the turn's expected actions with the model's calls
  // (greedy, in order); sets is_correct (nullopt when the turn is not
  // applicable) and replaces score_detail's "actual_calls_detail".
  void _score_policy_dialogs(BenchmarkRunRecord& rec) const;
  // Function calling: category rule, nothing-expected rule, count rule, then
  // greedy one-to-one matching of expected and actual calls. Sets only
  // is_correct.
  void _score_fncall(BenchmarkRunRecord& rec) const;
  // One-sided comparison of expected tool-call arguments with actual ones:
  // the expected side decides which keys count, which lists are sets of
  // acceptable values and which way numbers and texts are converted. A key
  // missing from `actual` passes when its expected value is a list of
  // acceptable values that holds "" (an optional parameter), or a lone "" with
  // options.lone_empty_text_optional. A text read as an integer keeps every
  // digit. Never throws.
  bool _compare_args(const Json& expected, const Json& actual, const CompareArgsOptions& options = {}) const;
  // Equality of two single values after normalising them: null only equals
  // null; booleans and numbers by value (|e - a| < 1e-9 with the difference
  // taken exactly, so distinct integers, and an integer and a whole float
  // that differ, never match); numbers against numeric texts by reading the
  // text (an integer text exactly when the number is an integer); everything
  // else by trimmed, lower-cased text forms. Never throws.
  static bool _scalar_equal(const Json& expected, const Json& actual);

  // The report over scored records: one DatasetScore per (dataset,
  // model_type), in byte order. Throws TypeError naming the field and the
  // record's item_id when a field it reads has the wrong kind (a null
  // latency_ms, a score_detail that is not a map, a reward_basis that is not
  // a list). `records` is only read.
  BenchmarkScoreReport _build_report(const std::vector<BenchmarkRunRecord>& records) const;
};

}  // namespace tavllm::benchmark
