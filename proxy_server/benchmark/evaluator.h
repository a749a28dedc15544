// BenchmarkEvaluator: runs one dataset's items through a cloud and/or a local
// benchmark runner with repeats, appending one run record per model call to
// a resumable run-record file, with progress and summary lines.
//
// Effects of evaluate(): creates the output's parent folder; reads the resume
// keys already in the file; opens the file for appending when it yielded at
// least one key, else writes it afresh (a file that holds lines but no
// readable record is first kept under a new name, never lost); converts each
// item once; for each item, repeat and runner (cloud first) whose record is
// not yet in the file (the key names the runner by its model_name), runs the
// item and writes its records, flushed line by line; prints a
// progress line whenever the runs written stand on a multiple of
// progress_interval and a summary line at the end.
//
// Errors: nothing is caught. An error of a converter, a runner (UserInterrupt
// included), a write (IoError) or a progress_interval of 0 (ArithmeticError)
// ends the call after the records written so far, which stay in the file for
// a later resume; the file is closed on the way out and no summary is
// printed.
//
// Logging: logger "benchmark.evaluator". Console lines go to `out` (standard
// output by default), flushed after each line.
// Thread safety: an evaluator runs one evaluation at a time on the caller's
// thread; it never changes its settings.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "benchmark/schema.h"
#include "core/benchmark_runner.h"
#include "core/json.h"
#include "core/keyed_hash.h"
#include "core/timestamp.h"

namespace tavllm::benchmark {

// The settings of an evaluator, by the names and defaults of its constructor.
struct EvaluatorSettings {
  std::shared_ptr<BenchmarkRunner> local_runner{};  // null = none
  std::shared_ptr<BenchmarkRunner> cloud_runner{};  // null = none
  int64_t n_repeat = 1;                              // repeats 0 .. n_repeat-1
  bool save_responses = true;                        // keep response text and tool calls
  int64_t progress_interval = 20;                    // runs between progress lines
  std::optional<int64_t> max_tokens{};               // token limit of every runner call
  // Where progress and summary lines go; null = std::cout. Must outlive the
  // evaluator.
  std::ostream* out = nullptr;
  // The wall clock of timestamps, rates and elapsed times; empty = system clock.
  WallClock clock{};
};

// The (dataset, item id, repeat, runner) keys of the records in a run-record
// file. Keys compare by value: texts exactly, numbers by numeric value (1, 1.0
// and true are one key), null apart, and a text never equals a number. The
// runner is the record's `model_type`; a record without one (an older file)
// marks its item and repeat done for every runner.
class ResumeKeys {
 public:
  // False when a part is a list or a map (such a key is not recorded).
  // `model_type` nullopt: the record names no runner.
  bool add(const Json& dataset, const Json& item_id, const Json& repeat,
           const std::optional<Json>& model_type = std::nullopt);
  // True when a record of that runner, or one that names no runner, holds
  // (dataset, item_id, repeat).
  bool contains(const Json& dataset, const Json& item_id, const Json& repeat, const std::string& model_type) const;
  size_t size() const { return keys_.size(); }
  bool empty() const { return keys_.empty(); }

 private:
  KeyedStringSet keys_;  // keys from a record file: keyed
};

class BenchmarkEvaluator {
 public:
  explicit BenchmarkEvaluator(EvaluatorSettings settings = {});
  virtual ~BenchmarkEvaluator();
  BenchmarkEvaluator(const BenchmarkEvaluator&) = delete;
  BenchmarkEvaluator& operator=(const BenchmarkEvaluator&) = delete;

  // The system text that a dialog turn with tools and no system message gets;
  // read through the object, so a derived evaluator may change it.
  std::string DEFAULT_SYSTEM;

  const EvaluatorSettings& settings() const { return settings_; }

  // Runs the evaluation (see the file comment) and returns the runs written
  // by this call. Throws TypeError when `items` is not a list, NotFoundError
  // or ValueError from the converters, IoError for the file, and whatever a
  // runner throws.
  int64_t evaluate(const std::string& dataset_name, const Json& items, const std::string& output_jsonl,
                   bool is_summary = false);

  // Records one runner makes for one repeat of all items: the sum of the
  // dialog items' turn counts (an item without turns counts 1) for the dialog
  // keys (compared lower-cased, then trimmed), else the number of items.
  // Throws TypeError when `items` is not a list, or a dialog item is not a map.
  int64_t _count_expected_runs(const std::string& dataset_name, const Json& items) const;

  // The resume keys of the file; an absent file gives none. Lines that are
  // not JSON are skipped silently; an unreadable line (bad UTF-8, not an
  // object, a list or map key part or model_type) or file is skipped with the warning
  // "Could not read existing JSONL for resume: ..." and reading goes on.
  ResumeKeys _load_completed(const std::string& jsonl_path) const;

  // The runs of one converted item with one runner. Reads `item_id` first
  // (NotFoundError when absent); a key that no run serves logs
  // "Unknown dataset: <key>" and returns no record without calling the
  // runner.
  virtual std::vector<BenchmarkRunRecord> _run_one_item(const std::string& dataset_name, const Json& converted,
                                                        int64_t entry_idx, int64_t repeat,
                                                        const std::string& model_type, BenchmarkRunner& runner,
                                                        bool is_summary);

  // The multiple-choice run ("quiz", "tenfold", "ten-fold", "ten_fold",
  // "mmstar", "ocrbench"): one call with the item's messages and max_tokens
  // only; one record whose score_detail holds ground_truth, subject and
  // options (null when absent). Throws NotFoundError without `messages`,
  // TypeError for a message that is not a map.
  std::vector<BenchmarkRunRecord> _run_tenfold(const std::string& dataset_name, const Json& converted,
                                               int64_t entry_idx, int64_t repeat, const std::string& model_type,
                                               const Json& item_id, BenchmarkRunner& runner, bool is_summary);
  // The function-calling run: one call with the messages, the tools (only
  // when there are any; built before the messages) and max_tokens; one
  // record, dataset "fncall", expected_tool_name the first expected call's
  // name, score_detail {category, expected_tool_calls}.
  std::vector<BenchmarkRunRecord> _run_fncall(const Json& converted, int64_t entry_idx, int64_t repeat,
                                              const std::string& model_type, const Json& item_id,
                                              BenchmarkRunner& runner, bool is_summary);
  // The dialog run: one call and one record per turn, in order, dataset
  // "policy_dialogs". A turn with tools and no message whose role is exactly
  // "system" is sent with a first system message of DEFAULT_SYSTEM. Records
  // are returned only when every turn ran: an error in any turn leaves none.
  // Turns are independent; recorded tool replies are never sent.
  std::vector<BenchmarkRunRecord> _run_policy_dialogs(const Json& converted, int64_t entry_idx, int64_t repeat,
                                                      const std::string& model_type, const Json& item_id,
                                                      BenchmarkRunner& runner, bool is_summary);

  // A run record from a runner result map and the identity of the call.
  // Reads only save_responses and the clock; changes neither map. Throws
  // TypeError when `result`, its tool-call list, a tool call or a non-empty
  // "function" has the wrong kind.
  BenchmarkRunRecord _make_record(const std::string& dataset, const Json& item_id, int64_t entry_idx,
                                  const Json& conv_idx, int64_t repeat, const std::string& model_type,
                                  const Json& expected_tool_name, bool has_verifier, const Json& result,
                                  bool is_summary, const Json& score_detail) const;

 protected:
  std::ostream& out() const;

 private:
  EvaluatorSettings settings_;
};

}  // namespace tavllm::benchmark
