/*
 * Runs one unstreamed generation on the NPU runtime and turns its outcome, success or thrown
 * error, into a RunnerResult. run_single first calls _ensure_runtime, which raises the shared
 * config's context_size and builds the runtime once, then reset_session to clear what the last
 * call left. It then calls direct_run on a copy of the messages. On success the record takes text,
 * tool calls and finish reason from the runtime's result, and the loop flag from the runtime's
 * state. On a std::exception it takes the partial generated_text and generated_token_count kept on
 * the runtime. span_ms turns the runtime's monotonic stamps into prefill and decode times.
 */
#include "runners/local_model_runner.h"

#include <algorithm>
#include <exception>
#include <iostream>

#include "core/log.h"
#include "core/text.h"
#include "runners/run_failure.h"

namespace tavllm::runners {
namespace {

// Characters of the generated text shown in the failure warning.
constexpr size_t kPreviewChars = 200;

// (later - earlier) in milliseconds when both monotonic times are set.
Json span_ms(double earlier, double later) {
  // A stamp of 0.0 counts as not set, so the span is null rather than a meaningless difference.
  // Example: 10.0 and 10.25 give 250.0 ms.
  if (earlier == 0.0 || later == 0.0) return nullptr;
  return (later - earlier) * 1000.0;
}

}  // namespace

LocalModelRunner::LocalModelRunner(std::shared_ptr<npu_engine::ModelConfig> model_config,
                                   npu_engine::ClientFactory client_factory)
    : _model_config(std::move(model_config)), client_factory_(std::move(client_factory)) {}

std::string LocalModelRunner::model_name() const {
  const std::string& path = _model_config->model_path;
  // rfind finds the last slash. "models/q/x.bin" gives "x.bin", "x.bin" is returned whole, and
  // "dir/" gives "".
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

npu_engine::TavLlmModelRuntime& LocalModelRunner::_ensure_runtime(int64_t max_tokens) {
  // This runs on every call, so context_size only grows: a 4096 request after an 8192 one leaves
  // 8192. The config object is shared, so every other holder sees the raise.
  _model_config->context_size = std::max(max_tokens, _model_config->context_size);
  // Built on the first call only; later calls reuse the same runtime.
  if (!_runtime) _runtime = std::make_unique<npu_engine::TavLlmModelRuntime>(_model_config, client_factory_);
  return *_runtime;
}

void LocalModelRunner::reset_session() {
  // Before the first run_single there is no runtime, so there is nothing to clear.
  if (!_runtime) return;
  _runtime->_previous_messages.clear();
  _runtime->stop_requested = false;
  _runtime->generated_text.clear();
  _runtime->generated_token_count = 0;
}

RunnerResult LocalModelRunner::run_single(const std::vector<ChatMessage>& messages,
                                          const RunSingleOptions& options) {
  // A max_tokens that is absent or 0 sizes the context at kDefaultContextTokens (2048); 512 sizes
  // it at 512.
  const int64_t context_tokens =
      options.max_tokens && *options.max_tokens != 0 ? *options.max_tokens : kDefaultContextTokens;
  npu_engine::TavLlmModelRuntime& runtime = _ensure_runtime(context_tokens);
  // The reset must follow _ensure_runtime, because reset_session does nothing while no runtime
  // exists; it keeps the previous call's messages and text out of this one.
  reset_session();

  // direct_run may rewrite its list in place; the caller's stays as it is.
  std::vector<ChatMessage> request = messages;
  npu_engine::DirectRunOptions run_options;
  run_options.stream_queue = nullptr;
  run_options.temperature = options.temperature;
  run_options.top_p = options.top_p;
  run_options.max_tokens = options.max_tokens;  // 0 stays 0, absent stays absent
  run_options.stop = options.stop;
  run_options.tools = options.tools;
  run_options.tool_choice = options.tool_choice;
  run_options.user_agent = std::nullopt;
  run_options.single_turn = true;
  run_options.tool_hooks_enabled = false;
  run_options.exception = true;

  // The clock starts just before direct_run, so latency_ms covers the whole call on both the
  // success and the failure path.
  const double start = npu_engine::monotonic_seconds();
  try {
    const engine::RuntimeResult out = runtime.direct_run(request, std::nullopt, run_options);
    const double latency_ms = (npu_engine::monotonic_seconds() - start) * 1000.0;
    // The loop flag lives on the runtime, not in the result, so it is read right after the run.
    const bool loop_detected = runtime.loop_detected;

    RunnerResult result;
    result.text = out.text ? Json(*out.text) : Json(nullptr);
    if (out.tool_calls) {
      for (const ToolCall& call : *out.tool_calls) result.tool_calls.push_back(call);
    }
    result.finish_reason = out.finish_reason;
    result.token_count = out.token_count;
    // A detected loop keeps the result's text and finish_reason and only adds the error, so the
    // record still looks like a completed generation.
    if (loop_detected) result.error = "Loop detected";
    result.latency_ms = latency_ms;
    // Prefill is measured from prefill_start to prefill_end; decode is measured from prefill_end
    // to decode_end, so the two spans meet without overlap.
    result.prefill_ms = span_ms(runtime.prefill_start, runtime.prefill_end);
    result.decode_ms = span_ms(runtime.prefill_end, runtime.decode_end);
    return result;
  } catch (const std::exception& e) {
    // UserInterrupt is no std::exception: it passes, without record or trace.
    const double latency_ms = (npu_engine::monotonic_seconds() - start) * 1000.0;
    // The error's kind and message feed the stderr trace, the warning and the record's `error`
    // alike.
    const RunFailure failure = describe_failure(e);
    // The runtime keeps what was generated before the throw; this is the partial output reported
    // below.
    const std::string& raw_text = runtime.generated_text;
    std::cerr << "Local model run failed in " << model_name() << " (direct_run)\n"
              << failure.error_text() << std::endl;
    // The preview is cut to kPreviewChars and decoded with replacement, so invalid UTF-8 in the
    // raw text cannot break the log line.
    const std::string preview = raw_text.empty() ? std::string("(empty)")
                                                 : text::decode_utf8_replace(text::prefix(raw_text, kPreviewChars));
    log::get("tools.runners").warn("Local model run failed: {} | raw_text preview: {}", failure.message, preview);

    RunnerResult result;
    // Empty partial output becomes null, as a missing text does on the success path.
    result.text = raw_text.empty() ? Json(nullptr) : Json(raw_text);
    result.finish_reason = "error";
    // The tokens counted up to the failure, not a result field, since direct_run returned nothing.
    result.token_count = runtime.generated_token_count;
    result.error = failure.error_text();
    result.latency_ms = latency_ms;
    result.prefill_ms = span_ms(runtime.prefill_start, runtime.prefill_end);
    result.decode_ms = span_ms(runtime.prefill_end, runtime.decode_end);
    return result;
  }
}

}  // namespace tavllm::runners
