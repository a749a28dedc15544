// The function-calling loader end to end: read a generated local clone
// (entries spread over four data files with answer files), write the
// processed file, then load it and draw a 500-item sample. Goal: ten times
// the entries cost at most eleven times the time.
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "benchmark/datasets/fncall.h"
#include "core/files.h"

namespace {

namespace stdfs = std::filesystem;
using tavllm::Json;

// Entry i goes into the file of stem i % 4.
constexpr const char* kStems[] = {"BFCL_v4_simple_python", "BFCL_v4_parallel", "BFCL_v4_multiple",
                                  "BFCL_v4_live_irrelevance"};

// The clone's folder is named after the entry count. If its data folder already exists, it is
// reused as it stands, so later runs skip generation. With 4000 entries, each of the four files
// gets 1000 entries.
stdfs::path make_clone(int64_t entries) {
  const stdfs::path root = stdfs::temp_directory_path() / ("tavllm_fncall_bench_" + std::to_string(entries));
  const stdfs::path data = root / "dataset_repos/gorilla/berkeley-function-call-leaderboard/bfcl_eval/data";
  if (stdfs::exists(data)) return root;
  stdfs::create_directories(data / "possible_answer");
  stdfs::create_directories(root / "dataset/fncall");
  for (int f = 0; f < 4; ++f) {
    std::string lines, answers;
    // For f = 1 and 4000 entries, i takes the values 1, 5, …, 3997.
    for (int64_t i = f; i < entries; i += 4) {
      const std::string id = std::string(kStems[f]) + "_" + std::to_string(i);
      const Json entry = {
          {"id", id},
          {"question", {{{{"role", "user"}, {"content", "Find the area of a triangle with base " + std::to_string(i)}}}}},
          {"function",
           {{{"name", "calc_area"},
             {"description", "Area of a triangle."},
             {"parameters",
              {{"type", "dict"},
               {"properties", {{"base", {{"type", "integer"}}}, {"height", {{"type", "float"}}}}},
               {"required", {"base", "height"}}}}}}}};
      lines += tavllm::dump_json(entry) + "\n";
      // Each answer line carries its entry's id, so the loader can pair questions with ground
      // truth.
      answers += tavllm::dump_json({{"id", id}, {"ground_truth", {{{"calc_area", {{"base", {i}}, {"height", {1, 2}}}}}}}}) + "\n";
    }
    tavllm::fs::write_file_atomic(data / (std::string(kStems[f]) + ".json"), lines);
    tavllm::fs::write_file_atomic(data / "possible_answer" / (std::string(kStems[f]) + ".json"), answers);
  }
  return root;
}

// Removing the processed file and the 500-item sample with timing paused makes each timed
// download() and sample() redo the full work instead of finding cached output.
void BM_FncallAcquireLoadSample500(benchmark::State& state) {
  const stdfs::path root = make_clone(state.range(0));
  tavllm::datasets::FncallDataset loader(root / "dataset/fncall");
  for (auto _ : state) {
    state.PauseTiming();
    stdfs::remove(loader.processed_path());
    stdfs::remove(loader.get_sample_path(500));
    state.ResumeTiming();
    loader.download();
    Json sample = loader.sample(500, 42);
    benchmark::DoNotOptimize(sample);
  }
  // Items are entries processed, so throughput is comparable across the two sizes.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
// 40000 is ten times 4000, the pair the eleven-times goal compares.
BENCHMARK(BM_FncallAcquireLoadSample500)->Arg(4000)->Arg(40000)->Unit(benchmark::kMillisecond);

}  // namespace
