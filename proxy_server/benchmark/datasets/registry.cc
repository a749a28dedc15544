/*
 * Maps each dataset key to a factory for its loader, from one fixed table. get_dataset walks the
 * table in order and calls the factory of the first key equal to the name. dataset_keys lists the
 * same keys in the same order.
 */
#include "benchmark/datasets/registry.h"

#include <string>
#include <vector>

#include "benchmark/datasets/fncall.h"
#include "benchmark/datasets/policy_dialogs.h"
#include "benchmark/datasets/quiz.h"
#include "benchmark/datasets/tenfold.h"
#include "core/errors.h"

namespace tavllm::datasets {
namespace {

// A key and a plain function pointer, so entries carry no state and the table needs no teardown.
struct Entry {
  const char* key;
  std::unique_ptr<BenchmarkDataset> (*make)();
};

template <typename Loader>
std::unique_ptr<BenchmarkDataset> make() {
  return std::make_unique<Loader>();
}

const std::vector<Entry>& table() {
  // Built once, never modified, never destroyed.
  static const auto* entries = new std::vector<Entry>{
      {"quiz", &make<QuizDataset>},
      {"tenfold", &make<TenfoldDataset>},
      {"fncall", &make<FncallDataset>},
      {"policy_dialogs", &make<PolicyDialogsDataset>},
  };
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
