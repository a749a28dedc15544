// The expressions that read the benchmark's Python tool sources as text.
// Kept verbatim (core regex: "\s" is the system's white space, "$" also
// before a final line break, "\Z" the very end).
#pragma once

#include <string_view>

namespace tavllm::datasets::tool_source {

// Follows "def\s+" and the escaped name; searched with dot-all.
inline constexpr std::string_view kDefinitionTail = R"~(\s*\(([^)]*)\)\s*(?:->.*?)?:\s*\n(\s+)"""(.*?)""")~";
// Searched in a docstring with dot-all; capture 1 is the Args body.
inline constexpr std::string_view kArgsSection = R"~(Args:\s*\n(.*?)(?:\n\s*(?:Returns|Raises|Note|Attribute):|\n\s*$|\Z))~";
// Removed from an Args entry's name: a trailing parenthesised type.
inline constexpr std::string_view kTrailingType = R"~(\s*\(.*?\)\s*$)~";
// Matched from the start of an annotation.
inline constexpr std::string_view kOptional = R"~(Optional\[(.+)\]\s*$)~";
inline constexpr std::string_view kList = R"~((?:list|List)\[(.+)\]\s*$)~";

}  // namespace tavllm::datasets::tool_source
