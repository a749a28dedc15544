/*
 * Shared path and processed-file helpers for the dataset loaders. Each path is rebuilt from
 * cache_dir on every call. load_processed_items relies on the subclass's download() to create
 * processed.json before it reads the file.
 */
#include "benchmark/datasets/base.h"

#include <string>
#include <utility>

#include "benchmark/datasets/item_files.h"
#include "core/errors.h"

namespace tavllm::datasets {

BenchmarkDataset::BenchmarkDataset(std::filesystem::path cache_dir) : cache_dir(std::move(cache_dir)) {}

BenchmarkDataset::~BenchmarkDataset() = default;

std::filesystem::path BenchmarkDataset::processed_path() const { return cache_dir / "processed.json"; }

// For example, n = 50 gives cache_dir/sample_50.json; the seed plays no part in the name.
std::filesystem::path BenchmarkDataset::get_sample_path(int64_t n) const {
  return cache_dir / ("sample_" + std::to_string(n) + ".json");
}

void BenchmarkDataset::save_processed_items(const Json& items) const {
  if (!items.is_array()) throw argument_type_error("items", "list", kind_name(items));
  write_json_file(processed_path(), items);
}

Json BenchmarkDataset::load_processed_items(bool force_reload) {
  if (force_reload || !std::filesystem::exists(processed_path())) download();
  return read_item_file(processed_path());
}

}  // namespace tavllm::datasets
