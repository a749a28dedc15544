// The sample manager: creates (or reuses) the fixed samples of the benchmark
// datasets under one cache root and reads back stored sample indices.
//
// Each dataset keeps its files in cache_dir / <the loader's dataset_name>;
// the loader decides whether it reuses the stored sample of a size or draws
// and stores a new one. Loaders come from a DatasetFactory (the dataset
// registry by default), a new one per call; nothing is cached between calls.
//
// Logs through "benchmark.sampler" (only the per-dataset warning of
// create_all_samples).
//
// Thread safety: the manager holds only its settings; concurrent calls are
// as safe as the loaders' file work on shared directories (not at all for
// the same dataset).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "benchmark/datasets/base.h"
#include "benchmark/datasets/registry.h"
#include "core/json.h"

namespace tavllm::benchmark {

class SampleManager {
 public:
  static constexpr int64_t DEFAULT_N = 500;
  static constexpr int64_t DEFAULT_SEED = 42;
  // The dataset keys of a full sampling run, in order.
  static constexpr std::array<std::string_view, 6> kAllDatasets{"quiz",   "tenfold", "policy_dialogs",
                                                                "fncall", "mmstar",  "ocrbench"};

  // Creates nothing on disk. An empty factory means get_dataset.
  explicit SampleManager(std::filesystem::path cache_dir = "dataset",
                         datasets::DatasetFactory factory = &datasets::get_dataset);

  // The loader's sample of `n` items (a JSON list), drawn with `seed` unless
  // a sample of size `n` is stored. `dataset_name` goes to the factory as
  // given. Creates the dataset's directory (and its parents) on every call.
  // Nothing is caught: the factory's ValueError for an unknown name, IoError
  // when the directory cannot be made, and every error of the loader
  // (UserInterrupt included) reach the caller.
  Json create_sample(std::string_view dataset_name, int64_t n = DEFAULT_N, int64_t seed = DEFAULT_SEED) const;

  // create_sample for each key of kAllDatasets, in order: a map from key to
  // its sample, without the keys that failed. A failure (any std::exception)
  // is logged as the warning "Failed to sample <key>: <message>" and the run
  // goes on; UserInterrupt ends the call.
  Json create_all_samples(int64_t n = DEFAULT_N, int64_t seed = DEFAULT_SEED) const;

  // The index list stored for the sample of size `n`, as stored (an array,
  // or null). Creates nothing. Throws NotFoundError "No sample found at
  // <path>. Run 'sample' first." when no file is there; DecodingError for a
  // file that is not UTF-8; JsonDecodeError for one that is not JSON;
  // TypeError for content that is neither an array nor null.
  Json load_sample_indices(std::string_view dataset_name, int64_t n = DEFAULT_N) const;

  std::filesystem::path cache_dir;

 private:
  std::unique_ptr<datasets::BenchmarkDataset> make_loader(std::string_view dataset_name) const;

  datasets::DatasetFactory factory_;
};

}  // namespace tavllm::benchmark
