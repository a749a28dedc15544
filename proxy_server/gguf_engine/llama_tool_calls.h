// Tool calls read from generated text with the chat template's own parser.
// Internal to gguf_engine.
#pragma once

#include <optional>
#include <string>

#include "gguf_engine/llama_includes.h"

#include "core/json.h"

namespace tavllm::gguf {

struct NativeToolCalls {
  std::string content{};  // the text outside the calls (may be empty)
  Json tool_calls = Json::array();  // records with ids "call_" + 32 hex digits
};

// Parses `text` with the parser of the template rendering `params`. nullopt
// when the template has no tool-call parser, when parsing fails, when no call
// is found, or when any call names a tool outside `tools` (tool definitions)
// or has arguments that are not a JSON object (a block cut short). Never throws
// for model output.
std::optional<NativeToolCalls> native_tool_calls(const std::string& text, const common_chat_params& params,
                                                 const Json& tools);

}  // namespace tavllm::gguf
