/*
 * Gives the runner base its out-of-line destructor and turns a RunnerResult into a JSON map.
 * Optional members are written only when set, and an unset error is written as null.
 */
#include "core/benchmark_runner.h"

namespace tavllm {

BenchmarkRunner::~BenchmarkRunner() = default;

Json RunnerResult::to_json() const {
  Json out = Json::object();
  out["text"] = text;
  out["tool_calls"] = tool_calls;
  out["finish_reason"] = finish_reason;
  out["token_count"] = token_count;
  if (completion_tokens) out["completion_tokens"] = *completion_tokens;
  if (total_tokens) out["total_tokens"] = *total_tokens;
  // Both arms of the conditional are built as Json because a string and a null pointer have no
  // common type.
  out["error"] = error ? Json(*error) : Json(nullptr);
  out["latency_ms"] = latency_ms;
  out["prefill_ms"] = prefill_ms;
  out["decode_ms"] = decode_ms;
  if (ttft_ms) out["ttft_ms"] = *ttft_ms;
  if (tps) out["tps"] = *tps;
  return out;
}

}  // namespace tavllm
