// The production token path: fake SDK -> binding bridge -> runtime callback,
// short pieces, five stop sequences that never match, a stream queue, debug
// logging off. The goal: the time per token at 10,000 generated tokens is at
// most 1.2 times that at 100 (no work that grows with the generated text).
// Compare the per_token counters of the two runs.
#include <benchmark/benchmark.h>

#include "core/log.h"
#include "core/stream.h"
#include "npu_engine/runtime.h"
#include "support/fake_sdk/fake_sdk.h"

namespace {

using tavllm::StreamQueue;
using tavllm::npu_engine::TavLlmModelRuntime;
using tavllm::testing::FakePiece;
using tavllm::testing::FakeSdk;

void BM_NpuTokenPath(benchmark::State& state) {
  const auto tokens = static_cast<size_t>(state.range(0));
  // The prefill line (info, once per run) is not part of the token path.
  tavllm::log::set_level("llm.orvo", spdlog::level::warn);
  FakeSdk fake;
  const char* const kPieces[] = {"ab", " c", "de", "f ", "g"};
  for (size_t i = 0; i < tokens; ++i) fake.pieces.push_back({kPieces[i % 5], static_cast<int32_t>(i), 0});
  fake.pieces.push_back({"", -1, 1});
  auto config = std::make_shared<tavllm::promptcraft::ModelConfig>();
  config->model_path = "/models/m.bin";
  TavLlmModelRuntime rt(config);
  rt._ensure_ready(std::nullopt, std::nullopt);
  for (auto _ : state) {
    StreamQueue queue;
    rt.queue = &queue;
    rt.generated_text.clear();
    rt.generated_token_count = 0;
    rt.stop_sequences = {"<|im_end|>", "</s>", "<|endoftext|>", "\n\nUser:", "STOP"};
    rt.max_tokens.reset();
    rt.stop_requested = false;
    rt.prefill_start = tavllm::npu_engine::monotonic_seconds();
    rt.prefill_end = 0.0;
    rt.client->run();
    benchmark::DoNotOptimize(rt.generated_token_count);
    rt.queue = nullptr;
  }
  state.counters["per_token"] = benchmark::Counter(static_cast<double>(state.iterations() * tokens),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_NpuTokenPath)->Arg(100)->Arg(10000)->MinTime(0.5);

}  // namespace
