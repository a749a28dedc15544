// CloudModelRunner: the benchmark runner that answers one conversation
// through an OpenAI-compatible chat-completions service.
//
// One run_single is one unstreamed POST (CloudChatClient: 600 s per attempt,
// at most 2 retries of connection failures, timeouts, 408, 409, 429 and
// >= 500, no redirects). The client is made on the first call and kept for
// the runner's life, also after failed calls.
//
// Thread safety: none; one runner serves one caller thread at a time.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/benchmark_runner.h"
#include "core/types.h"
#include "runners/cloud_chat_client.h"
#include "runners/cloud_request.h"

namespace tavllm::runners {

class CloudModelRunner : public BenchmarkRunner {
 public:
  // Keeps the settings; opens no connection and checks nothing. `options`
  // sets the client's time limit, retry policy and interrupt check.
  explicit CloudModelRunner(CloudApiConfig cloud_config, CloudClientOptions options = {});

  // The configured model identifier, unchanged.
  std::string model_name() const override;

  // One cloud inference. The record has ten keys: text, tool_calls,
  // finish_reason, token_count, completion_tokens, total_tokens, error,
  // latency_ms, prefill_ms, decode_ms; values read from the reply are passed
  // on as received. latency_ms runs from just before the request to the
  // arrival of the response (or the moment a failure was caught).
  //
  // Returned as a failure record (finish_reason "error", `error` "Kind:
  // message", one warning "Cloud model run failed: %s" on "tools.runners"):
  // a transport failure or timeout after the retries, a status outside 2xx
  // (HttpError, "Error code: N - <body cut to 500 characters>"), a body that
  // is not a JSON object, no choices, another shape.
  // Thrown to the caller: ValueError when the client cannot be made (empty or
  // non-http(s) base_url), and UserInterrupt from the interrupt check.
  // The API key appears in no record, error or log line.
  RunnerResult run_single(const std::vector<ChatMessage>& messages, const RunSingleOptions& options = {}) override;

  // As run_single, with tools that may also be definitions in wire form.
  RunnerResult run_request(const std::vector<ChatMessage>& messages, const CloudRequestArgs& args);

  const CloudApiConfig& config() const { return config_; }

 private:
  const CloudChatClient& ensure_client();

  CloudApiConfig config_;
  CloudClientOptions options_;
  std::optional<CloudChatClient> client_;
};

}  // namespace tavllm::runners
