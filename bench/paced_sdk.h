// A paced SDK for the server benchmarks: the mock's init and context, and a
// generation of `tokens` pieces spaced by `token_time`, as a device would
// take, honouring breaks (one made before the run has no effect, as on the
// SDK). Install its table with npu_bind::SdkTableOverride.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "tav_npu_bind/sdk_dispatch.h"

namespace tavllm::bench {

struct Pacing {
  int tokens = 128;
  std::chrono::microseconds token_time{250};
  // Spin for each piece's time (exact spacing, a core busy) or sleep (for
  // long generations).
  bool spin = true;
};

namespace paced_detail {

struct State {
  std::mutex mutex;
  std::unordered_map<LLMContext, LLMResultCallback> callbacks;
  std::atomic<bool> stop{false};
  Pacing pacing;  // set before the table is installed
};

inline State& state() {
  static State s;
  return s;
}

inline TAV_LLMRetStatus init(LLMContext* handle, TAV_LLMInitConfig* config, LLMResultCallback callback) {
  TAV_LLMRetStatus status = npu_bind::resolved_sdk().init(handle, config, callback);
  std::lock_guard<std::mutex> guard(state().mutex);
  if (handle && *handle) state().callbacks[*handle] = callback;
  return status;
}

inline TAV_LLMRetStatus break_run(LLMContext) {
  state().stop = true;
  return TAV_LLM_Status_Success;
}

inline TAV_LLMRetStatus run(LLMContext handle, TAV_LLMInput*, TAV_LLMRunConfig*, void* userdata) {
  LLMResultCallback callback;
  Pacing pacing;
  {
    std::lock_guard<std::mutex> guard(state().mutex);
    callback = state().callbacks.at(handle);
    pacing = state().pacing;
  }
  state().stop = false;
  for (int i = 0; i < pacing.tokens && !state().stop; ++i) {
    if (pacing.spin) {
      const auto due = std::chrono::steady_clock::now() + pacing.token_time;
      while (std::chrono::steady_clock::now() < due) {
      }
    } else {
      std::this_thread::sleep_for(pacing.token_time);
    }
    TAV_LLMResult piece{" tok", i};
    callback(&piece, userdata, TAV_LLM_RUN_NORMAL);
  }
  if (!state().stop) {
    TAV_LLMResult end{"", -1};
    callback(&end, userdata, TAV_LLM_RUN_FINISH);
  }
  return TAV_LLM_Status_Success;
}

}  // namespace paced_detail

// The resolved SDK with init, run and break replaced by the paced ones.
inline npu_bind::SdkTable paced_table(const Pacing& pacing) {
  {
    std::lock_guard<std::mutex> guard(paced_detail::state().mutex);
    paced_detail::state().pacing = pacing;
  }
  npu_bind::SdkTable table = npu_bind::resolved_sdk();
  table.init = paced_detail::init;
  table.run = paced_detail::run;
  table.break_run = paced_detail::break_run;
  return table;
}

}  // namespace tavllm::bench
