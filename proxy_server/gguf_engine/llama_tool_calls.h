// Tool calls read from generated text with the chat template's own parser.
// Internal to gguf_engine.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "gguf_engine/llama_includes.h"

#include "core/json.h"

namespace tavllm::gguf {

struct NativeToolCalls {
  std::string content{};  // the text outside the calls (may be empty)
  Json tool_calls = Json::array();  // records with ids "call_" + 32 hex digits
};

// Most values nested in one another that llama.cpp's parser reads in an
// answer (an object holding a list holding a number is three): one more than
// kJsonMaxDepth, so that it reads every argument our JSON reader takes, whose
// deepest list or object may still hold a value.
inline constexpr std::size_t kNativeToolCallMaxNesting = kJsonMaxDepth + 1;

// Parses `text` with the parser of the template rendering `params`. nullopt
// when the template has no tool-call parser, when parsing fails, when no call
// is found, or when any call names a tool outside `tools` (tool definitions)
// or has arguments that are not a JSON object (a block cut short). Values
// nested deeper than kNativeToolCallMaxNesting where the parser reads them
// make it fail (or read the text as content): it recurses once per level, so
// whatever the model writes it takes at most about 0.5 MB of the caller's
// stack (0.7 MB for gemma-4's objects), plus about 2 KB per level of
// MiniMax-M3's XML arguments, which nest as deep as the tool's schema (1.1 MB
// in all at the 256 levels a request's tool parameters may nest). Never
// throws for model output.
std::optional<NativeToolCalls> native_tool_calls(const std::string& text, const common_chat_params& params,
                                                 const Json& tools);

}  // namespace tavllm::gguf
