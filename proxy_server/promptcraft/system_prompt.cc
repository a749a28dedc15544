/*
 * Appends the tool instruction built from the request's tools and tool choice to a base system
 * text, joined by one line feed.
 */
#include "promptcraft/system_prompt.h"

#include "promptcraft/tool_instruction.h"

namespace tavllm::promptcraft {

std::string merge_system_prompt(const std::string& base_system, const Json& tools, const Json& tool_choice) {
  std::string instruction = build_tool_instruction(tools, tool_choice);
  if (instruction.empty()) return base_system;
  if (base_system.empty()) return instruction;
  std::string merged;
  merged.reserve(base_system.size() + 1 + instruction.size());
  merged += base_system;
  merged += '\n';
  merged += instruction;
  return merged;
}

}  // namespace tavllm::promptcraft
