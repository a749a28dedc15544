// The read_file hook on a tool result with many metadata lines: 10x the
// lines may cost at most 12x the time.
#include <benchmark/benchmark.h>

#include <string>

#include "result_hooks/file_results.h"

namespace {

void BM_ReadFileMetadataLines(benchmark::State& state) {
  std::string text = "line one of the file\n";
  for (int64_t i = 0; i < state.range(0); ++i) {
    text += "[key_" + std::to_string(i) + ": value " + std::to_string(i) + " | size: " + std::to_string(i * 3) + "]\n";
  }
  text += "last line\n";
  for (auto _ : state) benchmark::DoNotOptimize(tavllm::result_hooks::parse_read_file_to_json(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadFileMetadataLines)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace
