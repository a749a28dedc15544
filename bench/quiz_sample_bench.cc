// The multiple-choice loaders' fixed sample: load the processed item file
// (14,042 MMLU-sized items in 57 subjects, then ten times as many) and draw
// and store a 500-item stratified sample. Goal: ten times the items cost at
// most eleven times the time.
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "benchmark/datasets/item_files.h"
#include "benchmark/datasets/quiz.h"

namespace {

namespace stdfs = std::filesystem;
using tavllm::Json;

stdfs::path make_cache(int64_t count) {
  const stdfs::path dir = stdfs::temp_directory_path() / ("tavllm_quiz_bench_" + std::to_string(count));
  stdfs::create_directories(dir);
  if (stdfs::exists(dir / "processed.json")) return dir;
  Json items = Json::array();
  const std::string prompt(400, 'q');
  for (int64_t i = 0; i < count; ++i) {
    const std::string subject = "subject_" + std::to_string(i % 57);
    items.push_back({{"item_id", "quiz_" + subject + "_" + std::to_string(i)},
                     {"subject", subject},
                     {"difficulty", ""},
                     {"messages", {{{"role", "system"}, {"content", "sys"}}, {{"role", "user"}, {"content", prompt}}}},
                     {"ground_truth", "B"},
                     {"options", {{"A", "a"}, {"B", "b"}, {"C", "c"}, {"D", "d"}}}});
  }
  tavllm::datasets::write_json_file(dir / "processed.json", items);
  return dir;
}

void BM_QuizLoadAndSample500(benchmark::State& state) {
  const stdfs::path dir = make_cache(state.range(0));
  tavllm::datasets::QuizDataset loader(dir);
  for (auto _ : state) {
    state.PauseTiming();
    stdfs::remove(loader.get_sample_path(500));
    state.ResumeTiming();
    Json sample = loader.sample(500, 42);
    benchmark::DoNotOptimize(sample);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_QuizLoadAndSample500)->Arg(14042)->Arg(140420)->Unit(benchmark::kMillisecond);

}  // namespace
