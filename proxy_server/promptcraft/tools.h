// Tools and tool choice of a request in the plain form the rest of the
// system works with.
//
// A tool definition is the map {"type": ..., "function": {"name": ...,
// "description": ..., "parameters": ...}}; "description" and "parameters" are
// left out when the tool has none. All functions are pure and thread-safe,
// return new values and leave their arguments unchanged.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/types.h"

namespace tavllm::promptcraft {

// The tool definitions of `tools` in their order, or null for absent tools
// and for an empty list (never an empty list). Members without a value (an
// absent description, absent or null parameters) are left out.
Json normalize_tools(const std::optional<std::vector<ChatCompletionTool>>& tools);

// Null and texts unchanged (no trimming, no case change); a map as a new
// shallow copy. Throws TypeError for any other kind (a number, a boolean, a
// list), which offers no entries to copy.
Json normalize_tool_choice(const Json& tool_choice);

// The text forms of the non-empty "name" entries of the tools' "function"
// maps, in order, repeats kept; [] for null or an empty list. A missing, null
// or empty "function" counts as an empty map.
// Throws TypeError for `tools` that are neither null nor a list, for an
// element that is not a map and for a "function" entry that is neither empty
// nor a map.
std::vector<std::string> tool_names(const Json& tools);

// {"type": tool.type, "name": tool.function.name} per tool, in order; [] for
// absent tools or an empty list. For debug output only.
Json tool_debug_summary(const std::optional<std::vector<ChatCompletionTool>>& tools);

// The "function" map of one tool definition; an empty map when it is missing,
// null or empty. Throws TypeError as tool_names does. The result refers into
// `tool` or to a static empty map, so it lives as long as `tool`.
const Json& tool_function_entry(const Json& tool);

// Throws TypeError ("Argument 'tools' has incorrect type ...") unless `tools`
// is null or a list.
void require_tool_list(const Json& tools);

}  // namespace tavllm::promptcraft
