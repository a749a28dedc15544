// How the llama.cpp runtime treats a request's tools for a given model.
#pragma once

#include "core/json.h"
#include "promptcraft/model_config.h"

namespace tavllm::promptcraft {

// Raw pass-through (the runtime reports no tool calls), from the model's
// `metadata` (null or any non-map counts as an empty map), first deciding
// entry first: "raw_tool_calls" when it is a boolean, then
// "tool_passthrough" when it is a boolean, else "tool_call_mode" (its text
// form, trimmed and lower-cased; absent is "") is "raw", "raw_text" or
// "passthrough". Pure and thread-safe.
bool use_raw_tool_call_passthrough(const ModelConfig& config);

// Prompt-only tool emulation (tools reach the model only through the tool
// instruction): true when `tools` is a non-empty list, pass-through is off and
// the lower-cased `model_type` is "gemma", "gemma3", "gemma4" or "gemma4-e2b"
// or the lower-cased `chat_format` is "gemma" (neither trimmed).
// Throws TypeError for `tools` that are neither null nor a list.
bool should_use_prompt_only_tools(const ModelConfig& config, const Json& tools);

}  // namespace tavllm::promptcraft
