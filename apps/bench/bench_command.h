// `tavllm bench`: sample benchmark datasets, run a model on a sample, and
// score the run records, through the harness's own entry points
// (SampleManager, BenchmarkEvaluator::evaluate, run_benchmark,
// BenchmarkScorer::score_jsonl); nothing here changes what they do.
//
//   tavllm bench sample [--dataset NAME|all] [--size N] [--seed S] [--cache DIR]
//   tavllm bench run --dataset NAME (--model DIR | --cloud FILE.yaml) [--out FILE.jsonl]
//                    [--resume] [--limit N] [--size N] [--seed S] [--cache DIR] [--max-tokens N]
//                    [--verbose]
//   tavllm bench score FILE.jsonl [--out FILE]
//
// A run writes one run record per model call, flushed line by line. When it
// is interrupted, the records written so far stay in the file and the same
// command with --resume continues after them; without --resume a run never
// touches a file that already holds records.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <ostream>

namespace tavllm::app::bench {

// Where the commands talk to the user. Pointers must outlive the command.
struct BenchConsole {
  std::ostream* out = nullptr;  // results and the run's console lines; null = std::cout
  std::ostream* err = nullptr;  // the progress bar and notices; null = std::cerr
  // Draw a progress bar on `err` (a terminal); otherwise the run's plain
  // progress lines are the only progress shown.
  bool progress_bar = false;
  // "Has the user asked to stop?", polled before each model call and while
  // a download or cloud request waits; true stops the command with
  // UserInterrupt after the records already written. Empty: Ctrl-C (SIGINT)
  // is watched while a command runs.
  std::function<bool()> interrupted{};

  std::ostream& out_stream() const;
  std::ostream& err_stream() const;
};

// Adds the "bench" command and its three subcommands to `app`; the chosen
// one stores its exit code in `exit_code` (which must outlive parsing).
// Failures propagate as exceptions (see run_cli).
void add_bench_command(CLI::App& app, int& exit_code, BenchConsole console);

}  // namespace tavllm::app::bench
