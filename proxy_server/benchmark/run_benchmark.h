// run_benchmark: one dataset's items against the cloud chat model that a YAML
// file describes, with one repeat and no local runner.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "core/benchmark_runner.h"
#include "core/json.h"
#include "core/timestamp.h"
#include "core/types.h"

namespace tavllm::benchmark {

// Makes the cloud runner from the cloud settings.
using CloudRunnerFactory = std::function<std::shared_ptr<BenchmarkRunner>(const CloudApiConfig&)>;

// The optional arguments of run_benchmark, in their order, with their defaults.
struct RunBenchmarkOptions {
  std::string cloud_config_path = "test_data/test_config.yaml";
  bool skip_cloud = false;  // true: no configuration is read and no runner made
  bool is_summary = false;
  bool save_responses = true;
  std::optional<int64_t> max_tokens{};
  // Seams: the runner factory (empty = create_benchmark_cloud_runner), the
  // console of the evaluation (null = std::cout) and its wall clock.
  CloudRunnerFactory runner_factory{};
  std::ostream* out = nullptr;
  WallClock clock{};
};

// Reads the cloud settings (CloudApiConfig::from_yaml), makes the runner,
// logs "Cloud runner: <model> @ <base_url>" (the URL without user-info and
// query) on "benchmark.evaluator", and runs BenchmarkEvaluator::evaluate with
// that runner alone and one repeat. Returns the runs written.
// Throws TypeError when `items` is not a list, before anything else; errors
// of the loader or the factory reach the caller before the output file is
// touched; errors of the evaluation as evaluate() throws them.
int64_t run_benchmark(const std::string& dataset_name, const Json& items, const std::string& output_jsonl,
                      const RunBenchmarkOptions& options = {});

}  // namespace tavllm::benchmark
