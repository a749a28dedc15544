// The base of every benchmark dataset loader.
//
// A loader keeps its files in `cache_dir`: the processed item file, the
// sample index files (one per sample size) and its own extras. Every path it
// derives is computed from the current `cache_dir`, so reassigning it moves
// them all. Loaders never create directories: the sample manager does.
//
// Thread safety: a loader serves one thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/json.h"

namespace tavllm::datasets {

class BenchmarkDataset {
 public:
  static constexpr int64_t kDefaultSampleSize = 500;
  static constexpr int64_t kDefaultSeed = 42;

  // Does no file work.
  explicit BenchmarkDataset(std::filesystem::path cache_dir = "dataset");
  virtual ~BenchmarkDataset();
  BenchmarkDataset(const BenchmarkDataset&) = delete;
  BenchmarkDataset& operator=(const BenchmarkDataset&) = delete;

  // The dataset key, also the name of the loader's directory under a cache
  // root ("quiz", "fncall", ...).
  virtual std::string dataset_name() const = 0;

  // cache_dir / "processed.json".
  std::filesystem::path processed_path() const;
  // cache_dir / "sample_<n>.json": chosen by the sample size alone.
  std::filesystem::path get_sample_path(int64_t n) const;

  // Makes sure the processed item file exists, fetching and converting the
  // dataset when it is missing. Writes whole files only; a fetch where every
  // source failed raises and writes nothing.
  virtual void download() = 0;

  // The items of the processed item file (download() first when asked, or
  // when the file is missing).
  virtual Json load(bool force_reload = false) = 0;

  // The loader's fixed sample of `n` items as a JSON list: the stored one
  // when an index file for `n` exists (whatever `seed`), else a new draw.
  // Throws ValueError for a negative n.
  virtual Json sample(int64_t n = kDefaultSampleSize, int64_t seed = kDefaultSeed) = 0;

  // Reassignable; see the file comment.
  std::filesystem::path cache_dir;

 protected:
  // Writes the processed item file (see write_json_file). Throws TypeError
  // when `items` is not a list, before anything is written.
  void save_processed_items(const Json& items) const;

  // download() when `force_reload` or when the processed item file is
  // missing, then the file's items (see read_item_file).
  Json load_processed_items(bool force_reload);
};

// Makes a new loader for a dataset key. Throws ValueError
// "Unknown dataset: <name>" for a key it does not serve.
using DatasetFactory = std::function<std::unique_ptr<BenchmarkDataset>(std::string_view name)>;

}  // namespace tavllm::datasets
