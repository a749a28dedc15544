// The tool instruction: the fixed English block that a request's tools add
// to the system prompt, listing the tools and the one reply form of a tool
// call (a <tool_call> tag, a JSON object with "name" and "arguments", and a
// </tool_call> tag, as the tool-call reader expects).
#pragma once

#include <string>

#include "core/json.h"

namespace tavllm::promptcraft {

// The instruction for `tools` (null or a list of tool definitions) and
// `tool_choice` (null, a text or a map): "" when `tools` is null or empty;
// otherwise lines joined by "\n" without a final line feed: three opening
// lines, three lines per tool whose "function" map is not empty (name,
// description, parameter_summary), four closing lines, "tool_choice: " +
// the choice's text form unless the choice is null or exactly "auto", and a
// last line. Never empty for a non-empty list, even when every tool is
// skipped.
// Throws TypeError for `tools` that are neither null nor a list, for a tool
// that is not a map and for a "function" entry that is neither empty nor a
// map. Pure and thread-safe; linear in the size of the tools.
std::string build_tool_instruction(const Json& tools, const Json& tool_choice);

// A compact JSON text standing for one tool's parameters: "{}" when
// `parameters` is not a map; otherwise {"properties": [keys of the
// "properties" map, in order], "required": [text forms of the "required"
// items]}, each member only when that entry is a map / a list, or the whole
// `parameters` map when neither is. Keys sorted at every level, ", " and ": "
// separators, non-ASCII characters unescaped.
std::string parameter_summary(const Json& parameters);

}  // namespace tavllm::promptcraft
