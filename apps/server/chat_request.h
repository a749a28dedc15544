// An OpenAI chat-completions request read into the runtime's call.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/types.h"
#include "engine_base/runtime.h"

namespace tavllm::app {

struct ChatRequest {
  std::optional<std::string> model{};
  std::vector<ChatMessage> messages{};
  // Everything of run() but the stream queue, which the server supplies.
  engine::RunOptions options{};
  bool stream = false;
  // stream_options.include_usage: a last chunk with the token usage.
  bool include_usage = false;
};

// Reads a request body. Refuses with ApiError 400 naming the parameter: a
// body that is not one JSON object; missing or empty "messages"; a member of
// the wrong kind or out of range; a parameter this server does not support
// with a value other than its neutral one ("n" other than 1, "logprobs",
// penalties other than 0, a "response_format" other than text, ...); any
// parameter the API does not know. `user_agent` is the client's User-Agent
// header, passed on to the runtime (tool-result hooks key on it).
ChatRequest parse_chat_request(std::string_view body, std::optional<std::string> user_agent);

}  // namespace tavllm::app
