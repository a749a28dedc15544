// The three benchmark commands, each a function of its parsed arguments
// (internal to the bench command).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bench/bench_command.h"
#include "bench/interrupt.h"
#include "benchmark/datasets/base.h"
#include "benchmark/sampler.h"

namespace tavllm::app::bench {

// Defaults of the harness's sample manager.
inline constexpr int64_t kDefaultSize = benchmark::SampleManager::DEFAULT_N;
inline constexpr int64_t kDefaultSeed = benchmark::SampleManager::DEFAULT_SEED;
inline constexpr const char* kDefaultCache = "dataset";

struct SampleArgs {
  std::string dataset = "all";
  int64_t size = kDefaultSize;
  int64_t seed = kDefaultSeed;
  std::string cache = kDefaultCache;
};

struct RunArgs {
  std::string dataset;
  std::string model;  // a model directory, or
  std::string cloud;  // a cloud description (YAML)
  std::string out;    // "" = results/<dataset>_<model>.jsonl
  bool resume = false;
  std::optional<int64_t> limit;
  int64_t size = kDefaultSize;
  int64_t seed = kDefaultSeed;
  std::string cache = kDefaultCache;
  std::optional<int64_t> max_tokens;
  bool verbose = false;  // keep the runtime's per-generation log lines
};

struct ScoreArgs {
  std::string input;
  std::string out;  // "" = beside the input, "<name>_scored.jsonl"
};

// Each returns the exit code; failures and UserInterrupt are thrown, except
// that run_step reports an interrupted run itself (kExitInterrupted).
int sample_step(const SampleArgs& args, const BenchConsole& console);
int run_step(const RunArgs& args, const BenchConsole& console);
int score_step(const ScoreArgs& args, const BenchConsole& console);

// The command's interrupt check: the console's own, or else a SIGINT watch
// started into `watch` (calling `on_signal` on the first Ctrl-C). The check
// stays valid while `watch` lives.
std::function<bool()> interrupt_check(const BenchConsole& console, std::unique_ptr<SigintWatch>& watch,
                                      std::function<void()> on_signal = {});

// The dataset registry's loaders, with their downloads stopped by
// `interrupted`.
datasets::DatasetFactory loader_factory(std::function<bool()> interrupted);

}  // namespace tavllm::app::bench
