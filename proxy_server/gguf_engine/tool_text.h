// Tool calls read back out of generated text, for answers in which the engine
// found none of its own, and the text without their markup.
#pragma once

#include <optional>
#include <string>

#include "core/json.h"

namespace tavllm::gguf {

// The tool-call records ({"id", "type", "function": {"name", "arguments"}})
// of the `<tool_call>` blocks (or Gemma tool-code turns) in `text`, limited to
// the requested `tools` (a non-empty list); unusable blocks are dropped, never
// raised. [] when none.
Json text_tool_calls(const std::string& text, const Json& tools);

// `text` without tool-call markup and reasoning blocks; nullopt when nothing
// but white space remains.
std::optional<std::string> text_without_markup(const std::string& text);

}  // namespace tavllm::gguf
