/*
 * Builds the default cloud runner that run_benchmark uses when no factory is given.
 */
#include "benchmark/runners.h"
#include "runners/cloud_model_runner.h"

namespace tavllm::benchmark {

std::shared_ptr<BenchmarkRunner> create_benchmark_cloud_runner(const CloudApiConfig& config) {
  return std::make_shared<runners::CloudModelRunner>(config);
}

}  // namespace tavllm::benchmark
