#include "benchmark/datasets/registry.h"

#include <string>
#include <vector>

#include "core/errors.h"

namespace tavllm::datasets {
namespace {

struct Entry {
  const char* key;
  std::unique_ptr<BenchmarkDataset> (*make)();
};

const std::vector<Entry>& table() {
  // Built once, never modified, never destroyed.
  static const auto* entries = new std::vector<Entry>{};
  return *entries;
}

}  // namespace

std::unique_ptr<BenchmarkDataset> get_dataset(std::string_view name) {
  for (const Entry& entry : table()) {
    if (name == entry.key) return entry.make();
  }
  throw ValueError("Unknown dataset: " + std::string(name));
}

std::vector<std::string> dataset_keys() {
  std::vector<std::string> keys;
  for (const Entry& entry : table()) keys.emplace_back(entry.key);
  return keys;
}

}  // namespace tavllm::datasets
