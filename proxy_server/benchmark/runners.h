// The benchmark runner factory of the harness.
#pragma once

#include <memory>

#include "core/benchmark_runner.h"
#include "core/types.h"

namespace tavllm::benchmark {

// A cloud runner (runners::CloudModelRunner) for the settings; no connection
// is made until its first run_single. Never null.
std::shared_ptr<BenchmarkRunner> create_benchmark_cloud_runner(const CloudApiConfig& config);

}  // namespace tavllm::benchmark
