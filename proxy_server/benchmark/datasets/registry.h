// The dataset registry: a new loader for each dataset key.
//
// The table is fixed at build time (no registration when a library loads).
// Keys are compared exactly: no case folding, no trimming. "mmstar" and
// "ocrbench" have no loader.
//
// Thread safety: any thread may call at any time.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "benchmark/datasets/base.h"

namespace tavllm::datasets {

// A new loader for `name`, with the default cache directory; the caller owns
// it. Throws ValueError "Unknown dataset: " + name for any other key.
std::unique_ptr<BenchmarkDataset> get_dataset(std::string_view name);

// The keys get_dataset serves, in table order.
std::vector<std::string> dataset_keys();

}  // namespace tavllm::datasets
