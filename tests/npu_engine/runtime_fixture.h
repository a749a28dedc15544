// A TavLlmModelRuntime over the fake SDK (or the mock), set up the way a
// generation sets it up before the binding's run.
#pragma once

#include <memory>

#include "core/stream.h"
#include "npu_engine/runtime.h"

namespace tavllm::npu_engine::testing {

inline std::shared_ptr<ModelConfig> model_config() {
  auto config = std::make_shared<ModelConfig>();
  config->model_path = "/models/m.bin";
  config->sampling_mode = "top_p";
  config->top_k = 40;
  config->top_p = 0.9;
  config->temperature = 1.0;
  config->repeat_penalty = 1.1;
  config->presence_penalty = 0.25;
  return config;
}

// The per-generation state that direct_run sets before the binding's run.
inline void start_generation(TavLlmModelRuntime& rt, StreamQueue* queue, std::vector<std::string> stops,
                             std::optional<int64_t> max_tokens) {
  rt.queue = queue;
  rt.generated_text.clear();
  rt.generated_token_count = 0;
  rt.stop_sequences = std::move(stops);
  rt.max_tokens = max_tokens;
  rt.set_finish_reason("stop");
  rt.stop_requested = false;
  rt.prefill_start = monotonic_seconds();
  rt.prefill_end = 0.0;
  rt.decode_end = 0.0;
  rt.loop_detected = false;
  rt._loop_detector.clear();
}

inline std::vector<StreamItem> drain(StreamQueue& queue) {
  std::vector<StreamItem> items;
  while (auto item = queue.try_get()) items.push_back(*item);
  return items;
}

}  // namespace tavllm::npu_engine::testing
