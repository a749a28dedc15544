/*
 * Creates and reads benchmark dataset samples through loaders obtained from a dataset factory.
 * make_loader points each new loader at cache_dir joined with the loader's own dataset name, and
 * the other methods build on it. create_sample makes that directory and then asks the loader to
 * sample. create_all_samples repeats this for every fixed dataset key and skips failures.
 * load_sample_indices only reads the stored index file back and checks its kind.
 */
#include "benchmark/sampler.h"

#include <string>
#include <system_error>
#include <utility>

#include "core/errors.h"
#include "core/files.h"
#include "core/log.h"
#include "core/text.h"

namespace tavllm::benchmark {
namespace {

spdlog::logger& logger() { return log::get("benchmark.sampler"); }

}  // namespace

SampleManager::SampleManager(std::filesystem::path cache_dir, datasets::DatasetFactory factory)
    : cache_dir(std::move(cache_dir)),
      factory_(factory ? std::move(factory) : datasets::DatasetFactory(&datasets::get_dataset)) {}

std::unique_ptr<datasets::BenchmarkDataset> SampleManager::make_loader(std::string_view dataset_name) const {
  // The factory may throw for an unknown name, and that error reaches the caller.
  auto loader = factory_(dataset_name);
  // The loader's own name, not the caller's: an alias lands in the loader's directory.
  loader->cache_dir = cache_dir / loader->dataset_name();
  return loader;
}

Json SampleManager::create_sample(std::string_view dataset_name, int64_t n, int64_t seed) const {
  auto loader = make_loader(dataset_name);
  std::error_code error;
  // The error_code overload does not throw; a failure is turned into an IoError with the system
  // message below.
  std::filesystem::create_directories(loader->cache_dir, error);
  if (error) {
    throw IoError("Cannot create directory " + loader->cache_dir.string() + ": " + error.message());
  }
  return loader->sample(n, seed);
}

Json SampleManager::create_all_samples(int64_t n, int64_t seed) const {
  Json samples = Json::object();
  for (std::string_view key : kAllDatasets) {
    try {
      samples[std::string(key)] = create_sample(key, n, seed);
    } catch (const std::exception& e) {
      logger().warn("Failed to sample {}: {}", key, e.what());
    }
  }
  return samples;
}

Json SampleManager::load_sample_indices(std::string_view dataset_name, int64_t n) const {
  // A temporary loader is used only for its path logic; nothing is created on disk here.
  const auto path = make_loader(dataset_name)->get_sample_path(n);
  if (!std::filesystem::exists(path)) {
    throw NotFoundError("No sample found at " + path.string() + ". Run 'sample' first.");
  }
  const std::string content = fs::read_file(path);
  // The UTF-8 check runs before parsing, so invalid bytes give DecodingError rather than a JSON
  // parse error.
  if (!text::is_valid_utf8(content)) throw DecodingError("Sample index file is not UTF-8: " + path.string());
  Json indices = parse_json(content);
  // A null file content is accepted and returned as null; any other non-array kind is rejected.
  if (!indices.is_array() && !indices.is_null()) {
    throw TypeError(std::string("Expected list, got ") + kind_name(indices));
  }
  return indices;
}

}  // namespace tavllm::benchmark
