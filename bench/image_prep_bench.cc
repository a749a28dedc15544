// Preparing a 1920x1080 RGB frame for a 448x448 patch-merge encoder: bilinear
// resize with the aspect ratio kept, padding, scaling, normalisation and the
// channels-first layout. Goal: a few milliseconds on one core.
#include <cstdint>
#include <random>

#include <benchmark/benchmark.h>

#include "core/image.h"
#include "projectors/patchmerge.h"
#include "promptcraft/image_resize.h"

namespace {

tavllm::RgbImage frame_1080p() {
  tavllm::RgbImage image(1080, 1920);
  std::mt19937 gen(42);
  for (auto& v : image.data) v = static_cast<uint8_t>(gen() & 0xff);
  return image;
}

void BM_PatchmergePreprocess_1080p_to_448(benchmark::State& state) {
  const tavllm::RgbImage image = frame_1080p();
  tavllm::projectors::ProjectorConfig config;  // 448 x 448, channels first
  config.image_mean = {0.48145466f, 0.4578275f, 0.40821073f};
  config.image_std = {0.26862954f, 0.26130258f, 0.27577711f};
  const tavllm::projectors::PatchmergeProjector projector(config);
  for (auto _ : state) {
    tavllm::FloatTensor out = projector.preprocess(image);
    benchmark::DoNotOptimize(out.data.data());
  }
}
BENCHMARK(BM_PatchmergePreprocess_1080p_to_448)->Unit(benchmark::kMillisecond);

// The resize step alone (1920x1080 -> 448x252).
void BM_ResizeBilinear_1080p_to_448x252(benchmark::State& state) {
  const tavllm::RgbImage image = frame_1080p();
  for (auto _ : state) {
    tavllm::RgbImage out = tavllm::promptcraft::resize_bilinear(image, 448, 252);
    benchmark::DoNotOptimize(out.data.data());
  }
}
BENCHMARK(BM_ResizeBilinear_1080p_to_448x252)->Unit(benchmark::kMillisecond);

}  // namespace
