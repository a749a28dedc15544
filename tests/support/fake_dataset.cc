/*
 * Implements a FakeDataset that samples like the real loaders, and a registry that makes a fresh
 * one for each requested name. sample() logs the call and runs on_sample before it checks n, so
 * failing calls are still recorded.
 */
#include "support/fake_dataset.h"

#include <algorithm>
#include <utility>

#include "core/errors.h"
#include "core/files.h"
#include "core/random.h"

namespace tavllm::testing {

FakeDataset::FakeDataset(FakeDatasetSpec spec, std::vector<FakeSampleCall>* log)
    : spec_(std::move(spec)), log_(log) {}

Json FakeDataset::sample(int64_t n, int64_t seed) {
  if (log_) log_->push_back({spec_.dataset_name, cache_dir, n, seed});
  if (spec_.on_sample) spec_.on_sample();
  if (n < 0) throw ValueError("negative sample size");
  const auto path = get_sample_path(n);
  const Json& items = spec_.items;
  Json out = Json::array();
  if (std::filesystem::exists(path)) {
    // Stored indices win for any seed. An index beyond the items makes at() throw.
    for (const Json& index : parse_json(fs::read_file(path))) out.push_back(items.at(index.get<size_t>()));
    return out;
  }
  const auto count = items.size();
  // Under kWhenShort, n = 10 over 4 items returns all four items and writes no file.
  if (spec_.policy == IndexPolicy::kWhenShort && static_cast<uint64_t>(n) >= count) return items;
  SeededRandom random(seed);
  // n is capped at the item count, so under kAlways the same call writes a file listing all four
  // indices.
  auto chosen = random.sample_positions(count, std::min<size_t>(count, static_cast<size_t>(n)));
  std::sort(chosen.begin(), chosen.end());
  Json indices = Json::array();
  for (size_t i : chosen) {
    indices.push_back(i);
    out.push_back(items[i]);
  }
  fs::write_file_atomic(path, dump_json(indices));
  return out;
}

void FakeRegistry::add(std::string key, FakeDatasetSpec spec) { specs_[std::move(key)] = std::move(spec); }

datasets::DatasetFactory FakeRegistry::factory() {
  return [this](std::string_view name) -> std::unique_ptr<datasets::BenchmarkDataset> {
    // The name is recorded before the lookup, so unknown names appear in requested too.
    requested.emplace_back(name);
    const auto it = specs_.find(name);
    if (it == specs_.end()) throw ValueError("Unknown dataset: " + std::string(name));
    return std::make_unique<FakeDataset>(it->second, &samples);
  };
}

Json make_fake_items(std::string_view prefix, int count, const std::vector<std::string>& groups) {
  Json items = Json::array();
  for (int i = 0; i < count; ++i) {
    items.push_back({{"item_id", std::string(prefix) + "_" + std::to_string(i)},
                     {"subject", groups[static_cast<size_t>(i) % groups.size()]}});
  }
  return items;
}

}  // namespace tavllm::testing
