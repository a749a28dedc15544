/*
 * Builds the "bench" command tree on a CLI11 app. Each of the sample, run and score subcommands
 * keeps its arguments struct in a shared_ptr. Parsing writes into that struct, and the
 * subcommand's callback then passes it to sample_step, run_step or score_step, storing the
 * returned code in exit_code. The callbacks capture the console by value and exit_code by
 * reference. Dataset options are checked against the registry's keys at parse time, so the steps
 * see only registered names, or "all" for sample.
 */
#include "bench/bench_command.h"

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "bench/steps.h"
#include "benchmark/datasets/registry.h"
#include "core/text.h"

namespace tavllm::app::bench {
namespace {

// Accepts the registry's dataset keys (and "all" when asked); the error
// lists the choices.
CLI::Validator dataset_name(bool allow_all) {
  // The validator accepts by returning an empty string and rejects by returning a message. The key
  // list is fetched on each check. Comparison is exact: with keys quiz and fncall and allow_all
  // set, "Quiz" is rejected with "Unknown dataset: Quiz (choose one of: quiz, fncall, all)".
  return CLI::Validator(
      [allow_all](std::string& value) -> std::string {
        std::vector<std::string> keys = datasets::dataset_keys();
        if (allow_all) keys.emplace_back("all");
        for (const auto& key : keys) {
          if (value == key) return "";
        }
        return "Unknown dataset: " + value + " (choose one of: " + text::join(keys, ", ") + ")";
      },
      "DATASET");
}

}  // namespace

// A null pointer falls back to the process's standard stream, so a default BenchConsole writes to
// std::cout and std::cerr.
std::ostream& BenchConsole::out_stream() const { return out != nullptr ? *out : std::cout; }
std::ostream& BenchConsole::err_stream() const { return err != nullptr ? *err : std::cerr; }

void add_bench_command(CLI::App& app, int& exit_code, BenchConsole console) {
  CLI::App* bench = app.add_subcommand("bench", "Sample benchmark datasets, run a model on them, score the runs");
  // Exactly one of sample, run or score must follow "bench"; CLI11 reports an error otherwise.
  bench->require_subcommand(1);

  // The struct is held by shared_ptr so that the option bindings and the callback both refer to
  // the same object after add_bench_command returns.
  auto sample = std::make_shared<SampleArgs>();
  CLI::App* sample_cmd = bench->add_subcommand(
      "sample", "Create (or reuse) the fixed sample of a dataset and print where its index file is");
  sample_cmd->add_option("--dataset", sample->dataset, "Dataset key, or 'all'")
      ->capture_default_str()
      ->check(dataset_name(true));
  sample_cmd->add_option("--size", sample->size, "Items in the sample")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  sample_cmd->add_option("--seed", sample->seed, "Seed of a new draw")->capture_default_str();
  sample_cmd->add_option("--cache", sample->cache, "Cache folder of the datasets")->capture_default_str();
  sample_cmd->callback([sample, console, &exit_code] { exit_code = sample_step(*sample, console); });

  auto run = std::make_shared<RunArgs>();
  CLI::App* run_cmd = bench->add_subcommand(
      "run", "Run a model on a dataset's sample, one run record per model call (Ctrl-C keeps them; --resume continues)");
  run_cmd->add_option("--dataset", run->dataset, "Dataset key")->required()->check(dataset_name(false));
  // The group with require_option(1) makes --model and --cloud mutually exclusive, and one of them
  // mandatory. choose_runner relies on this: a non-empty model means the local runner, otherwise
  // the cloud file.
  CLI::Option_group* runner = run_cmd->add_option_group("runner", "The model to run (exactly one)");
  runner->add_option("--model", run->model, "NPU model directory (local runner)")->check(CLI::ExistingDirectory);
  runner->add_option("--cloud", run->cloud, "YAML file describing an OpenAI-compatible cloud model")
      ->check(CLI::ExistingFile);
  runner->require_option(1);
  // No default is captured here; when this stays empty, run_step derives
  // results/<dataset>_<model>.jsonl.
  run_cmd->add_option("--out", run->out, "Run-record file (default results/<dataset>_<model>.jsonl)");
  run_cmd->add_flag("--resume", run->resume, "Continue the run already recorded in the output file");
  // No default is captured, so the step can tell an absent limit from an explicit zero.
  run_cmd->add_option("--limit", run->limit, "Run only the first N items of the sample")
      ->check(CLI::NonNegativeNumber);
  run_cmd->add_option("--size", run->size, "Items in the sample")->capture_default_str()->check(CLI::NonNegativeNumber);
  run_cmd->add_option("--seed", run->seed, "Seed of a new draw")->capture_default_str();
  run_cmd->add_option("--cache", run->cache, "Cache folder of the datasets")->capture_default_str();
  run_cmd->add_option("--max-tokens", run->max_tokens, "Token limit of every model call")
      ->check(CLI::PositiveNumber);
  run_cmd->add_flag("--verbose", run->verbose, "Log every generation's timings");
  run_cmd->callback([run, console, &exit_code] { exit_code = run_step(*run, console); });

  auto score = std::make_shared<ScoreArgs>();
  CLI::App* score_cmd =
      bench->add_subcommand("score", "Score a run-record file, print the score report, write the scored file");
  // This is positional: the first bare word after "score" is the input file, and it must already
  // exist.
  score_cmd->add_option("file", score->input, "Run-record file (.jsonl)")->required()->check(CLI::ExistingFile);
  score_cmd->add_option("--out", score->out, "Scored file (default <file name>_scored.jsonl beside it)");
  score_cmd->callback([score, console, &exit_code] { exit_code = score_step(*score, console); });
}

}  // namespace tavllm::app::bench
