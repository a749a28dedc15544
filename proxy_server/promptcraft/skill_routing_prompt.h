// The skill routing prompt: the system message of the separate routing
// generation that asks the model whether a request can be handled locally
// and which listed skill it needs. The model's reply is decoded by
// try_decode_routing_response (routing_decision.h).
//
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "promptcraft/skills_section.h"

namespace tavllm::promptcraft {

// The marker in the fixed prompt that the skill lines replace.
inline constexpr std::string_view kSkillListMarker = "{{skill_list}}";

// The fixed prompt with its marker, as the model sees it around the skill
// lines: 42 lines, beginning with a line feed and ending in four spaces
// without a line feed (799 code points, 1699 bytes).
std::string_view skill_routing_prompt_template();

// The fixed prompt with every marker replaced, once and literally, by one
// line " - **<name>**: <description>" per entry, joined by "\n" (an empty
// list gives an empty line). The inserted text is never scanned again, so
// braces or the marker inside an entry stay as they are.
std::string build_skill_routing_prompt(const std::vector<SkillEntry>& skills);

}  // namespace tavllm::promptcraft
