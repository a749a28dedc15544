// LocalModelRunner: the benchmark runner on the NPU runtime.
//
// One run_single is one unstreamed, single-turn generation through the
// runtime's direct_run: no skill routing, no tool-result hooks, nothing
// carried over from an earlier call, strict tool-call parsing. The runtime
// is made on the first call and reused for the runner's life.
//
// Thread safety: none; one runner serves one caller thread at a time. The
// runner touches the runtime's public state outside its generation lock, as
// the runtime allows between generations.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/benchmark_runner.h"
#include "core/types.h"
#include "npu_engine/runtime.h"

namespace tavllm::runners {

class LocalModelRunner : public BenchmarkRunner {
 public:
  // Keeps the caller's settings object itself (the runner raises its
  // context_size in place, and every other holder sees that). Validates
  // nothing and does no native work. `client_factory` is handed to the
  // runtime (tests; empty = the real binding).
  explicit LocalModelRunner(std::shared_ptr<npu_engine::ModelConfig> model_config,
                            npu_engine::ClientFactory client_factory = {});

  // The text after the last "/" of model_path (all of it without "/", "" when
  // it ends in "/").
  std::string model_name() const override;

  // One generation. The record: text, tool_calls, finish_reason,
  // token_count, error, latency_ms, prefill_ms, decode_ms. `error` is "Loop
  // detected" when the loop detector stopped a successful generation.
  //
  // Every error of the generation (std::exception) becomes a failure record
  // (finish_reason "error", `error` "Kind: message", the text generated so
  // far as `text`, the tokens counted so far), with a trace on standard
  // error and one warning "Local model run failed: %s | raw_text preview:
  // %.200s" (first 200 characters, or "(empty)") on "tools.runners".
  // Thrown before the model call: what constructing the runtime throws.
  // UserInterrupt passes untouched (no record, no trace, no warning).
  RunnerResult run_single(const std::vector<ChatMessage>& messages, const RunSingleOptions& options = {}) override;

  // Raises the settings' context_size to `max_tokens` when that is larger
  // (written on every call), then makes the runtime once. Returns it.
  npu_engine::TavLlmModelRuntime& _ensure_runtime(int64_t max_tokens);

  // Clears, in this order, the runtime's _previous_messages, stop_requested,
  // generated_text and generated_token_count; nothing else. Does nothing
  // before the runtime exists.
  void reset_session();

  const std::shared_ptr<npu_engine::ModelConfig>& model_config() const { return _model_config; }
  // The runtime, or null before the first call.
  npu_engine::TavLlmModelRuntime* runtime() const { return _runtime.get(); }

 private:
  std::shared_ptr<npu_engine::ModelConfig> _model_config;
  npu_engine::ClientFactory client_factory_;
  std::unique_ptr<npu_engine::TavLlmModelRuntime> _runtime;
};

// The token limit a local run raises context_size to: `max_tokens`, or 2048
// when it is absent or 0.
inline constexpr int64_t kDefaultContextTokens = 2048;

}  // namespace tavllm::runners
