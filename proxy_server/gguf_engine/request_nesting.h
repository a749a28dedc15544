// How deep a chat request may nest on its way into llama.cpp's chat code.
//
// llama.cpp copies, converts and renders the request's values by recursion,
// with no bound of its own, and it reads some of the request's texts as JSON
// and renders what it reads: the arguments of an assistant's tool calls (for
// templates that take them as objects) and the text of tool results (for
// templates that show a result as a value). So every value the runtime hands
// over (content parts, tool-call records, each tool's parameters, the tool
// choice), and every such text read as JSON, may nest at most kJsonMaxDepth
// (256) levels: no deeper than the server's request reader admits a whole
// request. Within that llama.cpp's work stays in proportion to the input.
#pragma once

#include <optional>
#include <vector>

#include "core/json.h"
#include "core/types.h"

namespace tavllm::gguf {

// Throws HttpError 400 whose param names the first field that nests deeper
// ("messages[2].tool_calls[0].function.arguments", "messages[3].content",
// "tools[1].function.parameters", "tool_choice"), e.g. "Invalid
// 'messages[2].tool_calls[0].function.arguments': its JSON nests 2000 levels
// deep, more than the 256 this server reads". A text that does not read as
// JSON is not measured: llama.cpp keeps it as text. Iterative and linear in
// the size of the request.
void check_request_nesting(const std::vector<ChatMessage>& messages,
                           const std::optional<std::vector<ChatCompletionTool>>& tools,
                           const std::optional<Json>& tool_choice);

}  // namespace tavllm::gguf
