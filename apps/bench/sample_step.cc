// `tavllm bench sample`: the fixed samples of one or all datasets.
#include <algorithm>
#include <filesystem>
#include <string>

#include "bench/steps.h"
#include "benchmark/datasets/registry.h"
#include "benchmark/sampler.h"
#include "cli/run_cli.h"

namespace tavllm::app::bench {

namespace {

// "quiz: 253 items, indices in dataset/quiz/sample_300.json"; loaders that
// take a whole small dataset store no index file.
std::string sample_line(const std::string& key, const Json& sample, const std::filesystem::path& cache, int64_t size) {
  // A separate loader is made only to find paths. Its cache folder is the dataset's subfolder of
  // the cache, and the index path it reports depends on the size.
  std::unique_ptr<datasets::BenchmarkDataset> loader = datasets::get_dataset(key);
  loader->cache_dir = cache / loader->dataset_name();
  const std::filesystem::path index = loader->get_sample_path(size);
  std::string line = key + ": " + std::to_string(sample.size()) + " items, ";
  std::error_code ec;
  // When there is no index file, the line names the processed items file instead.
  if (std::filesystem::is_regular_file(index, ec)) return line + "indices in " + index.string();
  return line + "the whole dataset (no index file), items in " + loader->processed_path().string();
}

}  // namespace

int sample_step(const SampleArgs& args, const BenchConsole& console) {
  std::ostream& out = console.out_stream();
  std::unique_ptr<SigintWatch> watch;
  const benchmark::SampleManager manager(args.cache, loader_factory(interrupt_check(console, watch)));
  if (args.dataset != "all") {
    const Json sample = manager.create_sample(args.dataset, args.size, args.seed);
    out << sample_line(args.dataset, sample, args.cache, args.size) << "\n" << std::flush;
    return kExitOk;
  }
  // For "all", each dataset's outcome is read back from the returned object. A present entry means
  // it was sampled. An absent entry with no registered loader means it was skipped. An absent but
  // registered entry means its sampling failed.
  const Json samples = manager.create_all_samples(args.size, args.seed);
  const std::vector<std::string> served = datasets::dataset_keys();
  std::string failed;
  for (const std::string_view key : benchmark::SampleManager::kAllDatasets) {
    const std::string name(key);
    const auto it = samples.find(name);
    if (it != samples.end()) {
      out << sample_line(name, *it, args.cache, args.size) << "\n";
    } else if (std::find(served.begin(), served.end(), name) == served.end()) {
      out << name << ": skipped, no loader for this dataset\n";
    } else {
      out << name << ": failed (see the warning above)\n";
      failed += (failed.empty() ? "" : ", ") + name;
    }
  }
  out << std::flush;
  // Every dataset is listed before this throws, so the report is complete even when the command
  // fails. For example, two failures give "Could not sample: a, b".
  if (!failed.empty()) throw CommandError("Could not sample: " + failed);
  return kExitOk;
}

}  // namespace tavllm::app::bench
