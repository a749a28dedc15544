// A completion request map as llama.cpp's chat-template inputs. Internal to
// gguf_engine; needs llama.cpp's common headers.
#pragma once

#include "gguf_engine/llama_includes.h"

#include "core/json.h"

namespace tavllm::gguf {

// The request's "messages", "tools" and "tool_choice" in the form llama.cpp's
// OpenAI-style parsers accept, after removing what they would refuse: null
// members are dropped; a tool call without "type" is a "function" call and
// non-text "arguments" become JSON text; content parts keep only text parts
// (image parts are dropped with a warning: there is no image input here); a
// message left without content or tool calls gets content "". A text tool
// choice must be "auto", "none" or "required"; a map counts as "auto".
// Reasoning stays in the text (no reasoning format), and no grammar is asked.
// Throws ValueError with llama.cpp's reason for what it still refuses.
common_chat_templates_inputs chat_inputs(const Json& request, bool use_jinja);

}  // namespace tavllm::gguf
