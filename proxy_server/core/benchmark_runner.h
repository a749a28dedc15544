// The benchmark runner seam: what the benchmark evaluator calls of a model
// runner, and the one result record every runner returns.
//
// The local (NPU) and cloud runners implement BenchmarkRunner; the evaluator
// and the scorer depend on this header only, never on a runtime.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json.h"
#include "core/types.h"

namespace tavllm {

// The record of one runner call. A new value owned by the caller.
//
// Members a runner passes on from a model service without converting them
// (the cloud service's finish reason, usage and timings) are Json, so the
// evaluator records them exactly as received.
struct RunnerResult {
  Json text = nullptr;              // the answer text, or null
  Json tool_calls = Json::array();  // tool-call records in order; never null
  Json finish_reason = "stop";      // "error" in a failure record
  Json token_count = 0;             // tokens generated
  // Cloud runs only; absent from to_json() when unset.
  std::optional<Json> completion_tokens{};
  std::optional<Json> total_tokens{};
  // Null on a clean success; "Kind: message" for a failed inference, or
  // "Loop detected" for a local generation stopped by the loop detector.
  std::optional<std::string> error{};
  double latency_ms = 0.0;  // monotonic-clock time of the model call
  Json prefill_ms = nullptr;
  Json decode_ms = nullptr;
  // Optional speed figures; absent from to_json() when unset.
  std::optional<Json> ttft_ms{};
  std::optional<Json> tps{};

  bool operator==(const RunnerResult&) const = default;

  // The record as a map, keys in this order: text, tool_calls,
  // finish_reason, token_count, [completion_tokens, total_tokens], error,
  // latency_ms, prefill_ms, decode_ms, [ttft_ms], [tps]. Bracketed keys only
  // when set; unset nullable members are written as null.
  Json to_json() const;
};

// Stop sequences of a call: one text or a list of texts.
using RunnerStop = std::variant<std::string, std::vector<std::string>>;

// The arguments of run_single after `messages`, in order. nullopt = none.
struct RunSingleOptions {
  std::optional<std::vector<ChatCompletionTool>> tools{};
  std::optional<Json> tool_choice{};  // a text or a map
  std::optional<double> temperature{};
  std::optional<double> top_p{};
  std::optional<int64_t> max_tokens{};
  std::optional<RunnerStop> stop{};

  bool operator==(const RunSingleOptions&) const = default;
};

// A model runner of the benchmark harness.
//
// Thread safety: one runner serves one caller thread at a time.
class BenchmarkRunner {
 public:
  virtual ~BenchmarkRunner();

  // Names the model in run records. No side effect.
  virtual std::string model_name() const = 0;

  // One blocking, single-turn inference. A failed inference is returned as a
  // record (finish_reason "error", `error` set), never thrown. Thrown:
  // errors before the model call (bad arguments, a runtime or client that
  // cannot be made) and UserInterrupt.
  virtual RunnerResult run_single(const std::vector<ChatMessage>& messages,
                                  const RunSingleOptions& options = {}) = 0;
};

}  // namespace tavllm
