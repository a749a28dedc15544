// In-memory dataset loaders behind a fake registry, for tests of code that
// samples datasets through a DatasetFactory.
//
// A FakeDataset samples like the real loaders: a stored index file for n
// wins whatever the seed; otherwise it draws with SeededRandom, writes the
// ascending indices to get_sample_path(n) (never creating a directory) and
// returns those items. IndexPolicy picks which loader family it imitates.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "benchmark/datasets/base.h"
#include "core/json.h"

namespace tavllm::testing {

enum class IndexPolicy {
  kAlways,     // multiple-choice loaders: a file even for n >= the item count
  kWhenShort,  // fncall, policy_dialogs: all items and no file when n >= count
};

struct FakeDatasetSpec {
  std::string dataset_name;  // may differ from the registry key (an alias)
  Json items = Json::array();
  IndexPolicy policy = IndexPolicy::kAlways;
  // Runs first in every sample(); may throw to imitate a failing loader.
  std::function<void()> on_sample{};
};

// One sample() call as a loader saw it.
struct FakeSampleCall {
  std::string dataset_name;
  std::filesystem::path cache_dir;
  int64_t n = 0;
  int64_t seed = 0;
};

class FakeDataset : public datasets::BenchmarkDataset {
 public:
  // `log` (may be null) receives one entry per sample() call.
  FakeDataset(FakeDatasetSpec spec, std::vector<FakeSampleCall>* log = nullptr);
  std::string dataset_name() const override { return spec_.dataset_name; }
  void download() override {}
  Json load(bool /*force_reload*/ = false) override { return spec_.items; }
  Json sample(int64_t n = kDefaultSampleSize, int64_t seed = kDefaultSeed) override;

 private:
  FakeDatasetSpec spec_;
  std::vector<FakeSampleCall>* log_;
};

// Registry keys to loader specs. Must outlive the factories it hands out.
class FakeRegistry {
 public:
  void add(std::string key, FakeDatasetSpec spec);
  // A factory making a new FakeDataset per call; unknown keys throw
  // ValueError "Unknown dataset: <name>".
  datasets::DatasetFactory factory();

  std::vector<std::string> requested;  // every key asked for, in order
  std::vector<FakeSampleCall> samples;

 private:
  std::map<std::string, FakeDatasetSpec, std::less<>> specs_;
};

// `count` items {"item_id": "<prefix>_<i>", "subject": <group>} whose groups
// cycle through `groups`.
Json make_fake_items(std::string_view prefix, int count, const std::vector<std::string>& groups = {"g"});

}  // namespace tavllm::testing
