// The chat-completions request body a cloud run sends, and what it reads
// back from the reply.
//
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json.h"
#include "core/types.h"

namespace tavllm::runners {

// A tool as a cloud run takes it: a typed record, or a definition already in
// wire form (sent unchanged).
using CloudTool = std::variant<ChatCompletionTool, Json>;

struct CloudRequestArgs {
  std::optional<std::vector<CloudTool>> tools{};
  std::optional<Json> tool_choice{};  // a text or a map
  std::optional<double> temperature{};
  std::optional<double> top_p{};
  std::optional<int64_t> max_tokens{};
  std::optional<Json> stop{};  // a text or a list of texts
};

// The request body, members in this order: model, messages, tools (only a
// non-empty list), tool_choice, temperature, top_p, max_tokens, stop (each
// only when set), chat_template_kwargs {"enable_thinking": true} (only with
// `thinking`). Messages and typed tools carry no null or absent members
// (message parts included); maps the caller built (wire-form tools, tool-call
// lists, tool parameters) go out as they are. Temperatures are floats
// (1 is written 1.0).
Json build_chat_body(const std::string& model, const std::vector<ChatMessage>& messages,
                     const CloudRequestArgs& args, bool thinking);

// What a run reports of a chat-completions response, values as received.
struct CloudReply {
  Json text = nullptr;              // first choice's message content
  Json tool_calls = Json::array();  // [{"id", "type", "function": {"name", "arguments"}}]
  Json finish_reason = "stop";
  Json completion_tokens = 0;
  Json total_tokens = 0;
  Json prefill_ms = nullptr;
  Json decode_ms = nullptr;
};

// Reads the first choice of a response object. A tool call's `type` is
// "function" when missing, null or empty; its `arguments` stay text. The
// finish reason is "stop" when missing, null or empty. Token counts come from
// a `usage` object (0 when it or the count is missing); the times from a
// non-empty `timings` object ("prompt_ms", "predicted_ms"; null when missing).
// Throws IndexError when `choices` is missing or empty, TypeError for any
// other shape that cannot be read.
CloudReply read_chat_reply(const Json& response);

}  // namespace tavllm::runners
