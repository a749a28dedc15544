#include "benchmark/datasets/base.h"

#include <utility>

namespace tavllm::datasets {

BenchmarkDataset::BenchmarkDataset(std::filesystem::path cache_dir) : cache_dir(std::move(cache_dir)) {}

BenchmarkDataset::~BenchmarkDataset() = default;

std::filesystem::path BenchmarkDataset::processed_path() const { return cache_dir / "processed.json"; }

std::filesystem::path BenchmarkDataset::get_sample_path(int64_t n) const {
  return cache_dir / ("sample_" + std::to_string(n) + ".json");
}

}  // namespace tavllm::datasets
