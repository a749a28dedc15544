// `tavllm bench run`: one dataset's sample through the local runner on a
// model directory, or through run_benchmark on a cloud description.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

#include "bench/progress.h"
#include "bench/steps.h"
#include "benchmark/evaluator.h"
#include "benchmark/run_benchmark.h"
#include "benchmark/sampler.h"
#include "cli/run_cli.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "promptcraft/model_config.h"
#include "runners/cloud_model_runner.h"
#include "runners/local_model_runner.h"

namespace tavllm::app::bench {
namespace {

// A file name part: letters, digits, ".", "-" and "_" kept, the rest "_".
std::string file_part(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '-' || c == '_';
    if (!keep) c = '_';
  }
  return out.empty() || out == "." || out == ".." ? "model" : out;
}

bool holds_records(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec) && (!std::filesystem::is_regular_file(path, ec) ||
                                                std::filesystem::file_size(path, ec) > 0);
}

// Run records (lines holding a JSON object) in a run-record file; 0 when
// there is no file. One record is one model call, also for dialog turns.
int64_t count_records(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return 0;
  int64_t count = 0;
  const std::string content = fs::read_file(path);
  for (const std::string_view line : text::split_lines(content)) {
    if (text::trim(line).empty()) continue;
    try {
      if (parse_json(line).is_object()) ++count;
    } catch (const std::exception&) {
      // A torn or foreign line is no record; the evaluator skips it too.
    }
  }
  return count;
}

// The runner a run uses, known before anything is downloaded.
struct RunnerChoice {
  std::shared_ptr<promptcraft::ModelConfig> model;  // local, or
  std::optional<CloudApiConfig> cloud;
  std::string label;  // names the model in the default output file
};

RunnerChoice choose_runner(const RunArgs& args) {
  RunnerChoice choice;
  if (!args.model.empty()) {
    choice.model = std::make_shared<promptcraft::ModelConfig>(promptcraft::load_model(args.model));
    if (choice.model->backend != "orvo") {
      throw CommandError("The local benchmark runner runs NPU models (backend 'orvo'); " + args.model +
                         " has backend '" + choice.model->backend + "'");
    }
    choice.label = choice.model->name;
  } else {
    choice.cloud = CloudApiConfig::from_yaml(args.cloud);
    choice.label = choice.cloud->model;
  }
  return choice;
}

}  // namespace

int run_step(const RunArgs& args, const BenchConsole& console) {
  std::ostream& out = console.out_stream();
  std::ostream& err = console.err_stream();
  const RunnerChoice choice = choose_runner(args);
  // The NPU runtime logs each generation's timings at info level: hundreds
  // of lines per run, which the records hold anyway.
  if (!args.verbose) log::set_level("llm.orvo", spdlog::level::warn);
  const std::string output =
      args.out.empty() ? "results/" + file_part(args.dataset) + "_" + file_part(choice.label) + ".jsonl" : args.out;
  if (!args.resume && holds_records(output)) {
    throw CommandError(output + " already holds run records: add --resume to continue that run, or choose another --out");
  }

  // Declared before the watch, whose thread may reach them until it stops.
  std::shared_ptr<runners::LocalModelRunner> local;
  if (choice.model) local = std::make_shared<runners::LocalModelRunner>(choice.model);
  std::atomic<npu_bind::LLMSDK*> sdk{nullptr};
  std::optional<ProgressBar> bar;
  std::unique_ptr<SigintWatch> watch;
  // Ctrl-C during a local generation also stops the SDK, so the generation
  // ends with UserInterrupt instead of running to its end.
  const std::function<bool()> interrupted = interrupt_check(console, watch, [&sdk] {
    if (npu_bind::LLMSDK* client = sdk.load()) {
      try {
        client->_signal_handler();
      } catch (const std::exception&) {
        // No SDK context between generations: the next call stops instead.
      }
    }
  });

  const benchmark::SampleManager samples(args.cache, loader_factory(interrupted));
  Json items = samples.create_sample(args.dataset, args.size, args.seed);
  if (args.limit && *args.limit < static_cast<int64_t>(items.size())) {
    items.erase(items.begin() + *args.limit, items.end());
  }
  out << "Running " << choice.label << " on " << items.size() << " " << args.dataset << " items; run records in "
      << output << "\n"
      << std::flush;

  benchmark::BenchmarkEvaluator counter;
  const int64_t total = counter._count_expected_runs(args.dataset, items);
  if (console.progress_bar) {
    bar.emplace(err, args.dataset, total, count_records(output));
  }
  // The evaluator's own lines go around the bar, never into it.
  LineRelay relay([&](const std::string& line) {
    if (bar) bar->clear();
    out << line << "\n" << std::flush;
    if (bar) bar->draw();
  });
  std::ostream relayed(&relay);
  std::ostream& console_lines = bar ? relayed : out;

  const auto after_call = [&](const RunnerResult& result) {
    if (local && local->runtime() != nullptr && local->runtime()->client) sdk.store(local->runtime()->client.get());
    if (bar) bar->tick(result.error.has_value());
  };
  try {
    if (local) {
      benchmark::BenchmarkEvaluator evaluator(
          {.local_runner = std::make_shared<WatchedRunner>(local, interrupted, after_call),
           .max_tokens = args.max_tokens,
           .out = &console_lines});
      evaluator.evaluate(args.dataset, items, output);
    } else {
      benchmark::RunBenchmarkOptions options{
          .cloud_config_path = args.cloud,
          .max_tokens = args.max_tokens,
          .runner_factory =
              [&](const CloudApiConfig& config) -> std::shared_ptr<BenchmarkRunner> {
            auto runner = std::make_shared<runners::CloudModelRunner>(
                config, runners::CloudClientOptions{.interrupted = interrupted});
            return std::make_shared<WatchedRunner>(runner, interrupted, after_call);
          },
          .out = &console_lines};
      benchmark::run_benchmark(args.dataset, items, output, options);
    }
  } catch (const UserInterrupt&) {
    if (bar) bar->finish();
    const int64_t kept = count_records(output);
    err << "\ntavllm: interrupted; " << kept << " of " << total << " runs are recorded in " << output
        << ". Run the same command with --resume to continue.\n"
        << std::flush;
    return kExitInterrupted;
  }
  if (bar) bar->finish();
  out << "Run records: " << output << "\nScore them with: tavllm bench score " << output << "\n" << std::flush;
  return kExitOk;
}

}  // namespace tavllm::app::bench
