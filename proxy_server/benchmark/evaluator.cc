/*
 * Runs one dataset through the evaluator's runners into a run-record file that can be resumed.
 * evaluate first creates the output folder and reads the keys already in the file with
 * _load_completed. It counts the target runs with _count_expected_runs, and may move an unreadable
 * file aside before opening the file to append or to rewrite. Each item is then converted once.
 * For each repeat, the cloud runner and then the local runner call _run_one_item, unless the file
 * already holds that key. Records are written as they come and progress lines are printed along
 * the way. The unnamed helpers serve only evaluate.
 */
#include "benchmark/evaluator.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "benchmark/converters.h"
#include "benchmark/evaluator_messages.h"
#include "benchmark/run_record_file.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/format.h"
#include "core/json_truth.h"
#include "core/log.h"
#include "core/text.h"

namespace tavllm::benchmark {
namespace {

using namespace evaluator_messages;
namespace stdfs = std::filesystem;

spdlog::logger& logger() { return log::get("benchmark.evaluator"); }

// Matched exactly as given here; _count_expected_runs lower-cases and trims the name before
// calling this.
bool is_dialog_spelling(std::string_view key) {
  return key == "policy_dialogs" || key == "policy-dialogs" || key == "policydialogs";
}

// Null or an empty string means success; any other value, even false or 0, counts the record as an
// error.
bool error_is_set(const Json& error) {
  return !error.is_null() && !(error.is_string() && error.get_ref<const std::string&>().empty());
}

double seconds_between(std::chrono::system_clock::time_point from, std::chrono::system_clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// A file with non-blank content from which no key could be read would be
// emptied by a fresh evaluation. It is kept under a new name first: link()
// never replaces an existing file, so nothing is overwritten either.
void keep_aside_if_unreadable(const std::string& path, const ResumeKeys& keys) {
  // A file that gave at least one key is appended to and never rewritten, so only a keyless file
  // needs keeping aside.
  if (!keys.empty()) return;
  std::error_code ec;
  // Only a regular file can be kept aside; a device (/dev/full) or a folder
  // is left to fail or succeed at the open below.
  if (!stdfs::is_regular_file(path, ec)) return;
  std::string content;
  bool unreadable = false;
  try {
    content = fs::read_file(path);
  } catch (const Error&) {
    // A file that cannot be read is treated like one with unreadable content and is kept aside.
    unreadable = true;
  }
  // Only content that reads, is blank and is valid UTF-8 may be rewritten in place.
  if (!unreadable && text::trim(content).empty() && text::is_valid_utf8(content)) return;
  // Tries path.unreadable first, then path.unreadable.1 and so on up to .9999.
  for (int n = 0; n < 10000; ++n) {
    const std::string aside = path + ".unreadable" + (n == 0 ? "" : "." + std::to_string(n));
    // link adds the second name or fails with EEXIST, and unlink then drops the original name, so
    // the open below creates a new empty file.
    if (::link(path.c_str(), aside.c_str()) == 0) {
      if (::unlink(path.c_str()) != 0) {
        throw IoError("Could not move " + path + " aside: " + std::strerror(errno));
      }
      logger().warn("{}", format_text(kMsgKeptAside, {path.c_str(), aside.c_str()}));
      return;
    }
    // Only a name that is taken moves on to the next candidate; any other failure stops at once.
    if (errno != EEXIST) throw IoError("Could not keep " + path + " aside: " + std::strerror(errno));
  }
  throw IoError("Could not find a free name to keep " + path + " aside");
}

// Appending after a torn last line starts a new line.
void end_last_line(const std::string& path, std::ostream& file) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  // A missing or empty file has no last line to end.
  if (!in || in.tellg() <= 0) return;
  in.seekg(-1, std::ios::end);
  char last = 0;
  in.get(last);
  // A final '\r' also counts as a line end.
  if (last != '\n' && last != '\r') {
    file << '\n';
    // Flushed at once so the line break lands before the first appended record.
    file.flush();
    if (!file) throw IoError("Could not write to " + path);
  }
}

}  // namespace

BenchmarkEvaluator::BenchmarkEvaluator(EvaluatorSettings settings)
    : DEFAULT_SYSTEM(kDefaultToolSystem), settings_(std::move(settings)) {}

BenchmarkEvaluator::~BenchmarkEvaluator() = default;

std::ostream& BenchmarkEvaluator::out() const { return settings_.out != nullptr ? *settings_.out : std::cout; }

int64_t BenchmarkEvaluator::_count_expected_runs(const std::string& dataset_name, const Json& items) const {
  if (!items.is_array()) throw argument_type_error("items", "list", kind_name(items));
  const std::string lowered = text::to_lower(dataset_name);
  // Outside the dialog keys, each item is one run.
  if (!is_dialog_spelling(text::trim(lowered))) return static_cast<int64_t>(items.size());
  int64_t total = 0;
  for (const Json& item : items) {
    if (!item.is_object()) throw argument_type_error("item", "dict", kind_name(item));
    const auto turns = item.find("turns");
    // A missing or falsy "turns" still counts one run. For example, items [{turns:[a,b,c]}, {}]
    // give 3 + 1 = 4.
    if (turns == item.end() || !json_truthy(*turns)) {
      total += 1;
    } else if (turns->is_array() || turns->is_object()) {
      total += static_cast<int64_t>(turns->size());
    } else if (turns->is_string()) {
      // A text counts its characters.
      total += static_cast<int64_t>(text::length(turns->get_ref<const std::string&>()));
    } else {
      throw argument_type_error("turns", "list", kind_name(*turns));
    }
  }
  return total;
}

int64_t BenchmarkEvaluator::evaluate(const std::string& dataset_name, const Json& items,
                                     const std::string& output_jsonl, bool is_summary) {
  if (!items.is_array()) throw argument_type_error("items", "list", kind_name(items));
  const std::string parent = fs::parent(output_jsonl);
  if (!parent.empty()) {
    std::error_code ec;
    stdfs::create_directories(parent, ec);
    if (ec) throw IoError("Could not create directory " + parent + ": " + ec.message());
  }
  // The keys must be read before the open below, because opening with trunc would erase them.
  const ResumeKeys completed = _load_completed(output_jsonl);

  int64_t runs = 0;
  int64_t errors = 0;
  const auto start = wall_now(settings_.clock);
  const int64_t runner_count = (settings_.local_runner ? 1 : 0) + (settings_.cloud_runner ? 1 : 0);
  // For example, 50 items with both runners and n_repeat 2 give 200. With no runner the factor
  // stays 1, although nothing then runs.
  const int64_t target =
      _count_expected_runs(dataset_name, items) * std::max<int64_t>(1, runner_count) * settings_.n_repeat;

  // Must come before the open: with no keys the file is opened with trunc.
  keep_aside_if_unreadable(output_jsonl, completed);
  const bool append = !completed.empty();
  std::ofstream file(output_jsonl, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  if (!file) throw IoError("Could not open " + output_jsonl + ": " + std::strerror(errno));
  if (append) end_last_line(output_jsonl, file);

  // Keys use "policy_dialogs" for every dialog spelling, which is the dataset that dialog records
  // carry. Other names are used as given.
  const Json dataset_value = is_dialog_spelling(dataset_name) ? Json("policy_dialogs") : Json(dataset_name);
  const auto run_with = [&](BenchmarkRunner& runner, const std::string& model_type, const Json& converted,
                            int64_t index, int64_t repeat) {
    // A dialog item yields one record per turn, so runs can grow by more than one per call.
    for (const auto& record : _run_one_item(dataset_name, converted, index, repeat, model_type, runner, is_summary)) {
      write_run_record_line(file, Json(record));
      ++runs;
      if (error_is_set(record.error)) ++errors;
    }
  };

  for (size_t index = 0; index < items.size(); ++index) {
    // Converted once and shared by all repeats and both runners.
    const Json converted = convert_item(dataset_name, items[index]);
    const auto id = converted.find("item_id");
    // The item id is part of every resume key, so a converted item without one stops the
    // evaluation.
    if (id == converted.end()) throw NotFoundError("item_id");
    for (int64_t repeat = 0; repeat < settings_.n_repeat; ++repeat) {
      // Each runner resumes on its own: a run stopped between the cloud and
      // the local call leaves only the local run to do.
      const Json repeat_value(repeat);
      // Sets model_type to the runner's model_name as a side result, for both the key check and
      // the run.
      const auto due = [&](const std::shared_ptr<BenchmarkRunner>& runner, std::string& model_type) {
        if (!runner) return false;
        model_type = runner->model_name();
        return !completed.contains(dataset_value, *id, repeat_value, model_type);
      };
      std::string cloud_model, local_model;
      const bool cloud_due = due(settings_.cloud_runner, cloud_model);
      const bool local_due = due(settings_.local_runner, local_model);
      if (!cloud_due && !local_due) continue;
      const auto position = static_cast<int64_t>(index);
      if (cloud_due) run_with(*settings_.cloud_runner, cloud_model, converted, position, repeat);
      if (local_due) run_with(*settings_.local_runner, local_model, converted, position, repeat);
      // Progress is checked only after a repeat that ran something. It prints only when runs lands
      // exactly on a multiple, so with interval 20 a jump from 18 to 23 prints nothing.
      if (runs > 0) {
        // Raised only once something has run, so a fully resumed file never reaches this check.
        if (settings_.progress_interval == 0) throw ArithmeticError("integer modulo by zero");
        if (runs % settings_.progress_interval == 0) {
          const double elapsed = seconds_between(start, wall_now(settings_.clock));
          const double rate = elapsed > 0 ? static_cast<double>(runs) / elapsed : 0.0;
          // For example, 40 runs in 50 s give 0.8/s, and with a target of 1000 the ETA is 960 /
          // 0.8 = 1200 s. Elapsed time or rate at 0 gives 0.
          const double remaining = rate > 0 ? static_cast<double>(target - runs) / rate : 0.0;
          out() << format_text(kProgressLine, {dataset_name.c_str(), static_cast<long long>(runs),
                                               static_cast<long long>(target), rate, remaining,
                                               static_cast<long long>(errors)})
                << '\n'
                << std::flush;
        }
      }
    }
  }
  file.close();
  // The close is checked before the summary, so a failed final write raises instead of reporting
  // DONE.
  if (!file) throw IoError("Could not close " + output_jsonl);

  const double elapsed = seconds_between(start, wall_now(settings_.clock));
  out() << '\n'
        << format_text(kSummaryLine,
                       {dataset_name.c_str(), static_cast<long long>(runs), static_cast<long long>(errors), elapsed})
        << '\n'
        << std::flush;
  // Counts only the records written by this call, not those already in the file.
  return runs;
}

}  // namespace tavllm::benchmark
