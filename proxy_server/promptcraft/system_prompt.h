// The system text of a request: a base system text with the request's tool
// instruction behind it.
#pragma once

#include <string>

#include "core/json.h"

namespace tavllm::promptcraft {

// `base_system` unchanged when build_tool_instruction(tools, tool_choice) is
// empty (no tools); the instruction alone when `base_system` is empty;
// otherwise `base_system` + "\n" + instruction. Nothing is trimmed.
// `tools` is null (absent) or a list of tool definitions; `tool_choice` is
// null, a text or a map. Throws what build_tool_instruction throws (TypeError
// for `tools` that are neither null nor a list). Pure and thread-safe.
std::string merge_system_prompt(const std::string& base_system, const Json& tools, const Json& tool_choice);

}  // namespace tavllm::promptcraft
