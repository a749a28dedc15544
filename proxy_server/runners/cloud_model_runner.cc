/*
 * Adapts the benchmark runner interface to the cloud chat client. run_single turns its options
 * into request arguments; run_request builds the body, sends it, and maps either the reply or any
 * caught std::exception into a RunnerResult. The client is created on first use and reused. Once
 * the client exists, failures become error records, not exceptions.
 */
#include "runners/cloud_model_runner.h"

#include <chrono>
#include <exception>

#include "core/log.h"
#include "runners/run_failure.h"

namespace tavllm::runners {
namespace {

using Clock = std::chrono::steady_clock;

// This is a fractional millisecond count, so sub-millisecond latencies are not rounded to 0.
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

Json stop_json(const RunnerStop& stop) {
  // A stop value is either a single string or a list of strings, and it is sent in the same shape.
  if (const auto* text = std::get_if<std::string>(&stop)) return *text;
  return std::get<std::vector<std::string>>(stop);
}

}  // namespace

CloudModelRunner::CloudModelRunner(CloudApiConfig cloud_config, CloudClientOptions options)
    : config_(std::move(cloud_config)), options_(std::move(options)) {}

std::string CloudModelRunner::model_name() const { return config_.model; }

const CloudChatClient& CloudModelRunner::ensure_client() {
  // If construction throws, client_ stays empty, so the next call tries again and throws
  // ValueError again.
  if (!client_) client_.emplace(config_.base_url, config_.api_key, options_);
  return *client_;
}

RunnerResult CloudModelRunner::run_single(const std::vector<ChatMessage>& messages,
                                          const RunSingleOptions& options) {
  CloudRequestArgs args;
  // Typed tools are copied into the CloudTool variant, which also accepts wire-form JSON.
  if (options.tools) args.tools = std::vector<CloudTool>(options.tools->begin(), options.tools->end());
  args.tool_choice = options.tool_choice;
  args.temperature = options.temperature;
  args.top_p = options.top_p;
  args.max_tokens = options.max_tokens;
  if (options.stop) args.stop = stop_json(*options.stop);
  return run_request(messages, args);
}

RunnerResult CloudModelRunner::run_request(const std::vector<ChatMessage>& messages, const CloudRequestArgs& args) {
  // This call is outside the try block, so a ValueError from building the client reaches the
  // caller instead of becoming a record.
  const CloudChatClient& client = ensure_client();
  const std::string body = dump_json(build_chat_body(config_.model, messages, args, config_.thinking));

  const Clock::time_point start = Clock::now();
  try {
    const http::Response response = client.post(body);
    // Latency is taken before read() parses the reply, so it covers only serialisation-free
    // transport time.
    const double latency_ms = ms_since(start);
    const CloudReply reply = read_chat_reply(client.read(response));
    RunnerResult result;
    result.text = reply.text;
    result.tool_calls = reply.tool_calls;
    result.finish_reason = reply.finish_reason;
    // token_count mirrors completion_tokens.
    result.token_count = reply.completion_tokens;
    result.completion_tokens = reply.completion_tokens;
    result.total_tokens = reply.total_tokens;
    result.latency_ms = latency_ms;
    result.prefill_ms = reply.prefill_ms;
    result.decode_ms = reply.decode_ms;
    return result;
  } catch (const std::exception& e) {
    // UserInterrupt is no std::exception: it passes, without record or warning.
    const double latency_ms = ms_since(start);
    RunFailure failure = describe_failure(e);
    // The message is scrubbed again, because describe_failure may quote text that echoes the key.
    failure.message = client.scrub(failure.message);
    log::get("tools.runners").warn("Cloud model run failed: {}", failure.message);
    RunnerResult result;
    result.finish_reason = "error";
    result.completion_tokens = 0;
    result.total_tokens = 0;
    result.error = failure.error_text();
    result.latency_ms = latency_ms;
    return result;
  }
}

}  // namespace tavllm::runners
