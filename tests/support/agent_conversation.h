// A coding agent's long conversation (the one of
// scripts/jinja_agent_expected.py): a system prompt, a user message, `turns`
// pairs of a read_file call and its short result, a user message. Templates
// that look back over the earlier messages at every message do work that
// grows with the square of its 2 * turns + 3 messages.
#pragma once

#include <string>

#include "core/json.h"

namespace tavllm::testing {

inline Json agent_conversation(int turns) {
  Json messages = Json::array();
  messages.push_back(
      {{"role", "system"}, {"content", "You are a coding agent. Read files with the tools before you answer."}});
  messages.push_back({{"role", "user"}, {"content", "Find where the render budget is set."}});
  for (int i = 0; i < turns; ++i) {
    const std::string n = std::to_string(i);
    messages.push_back(
        {{"role", "assistant"},
         {"content", ""},
         {"tool_calls",
          {{{"id", "call_" + n},
            {"type", "function"},
            {"function", {{"name", "read_file"}, {"arguments", {{"path", "src/module_" + n + ".cc"}}}}}}}}});
    messages.push_back(
        {{"role", "tool"}, {"tool_call_id", "call_" + n}, {"content", "int value_" + n + " = " + n + ";"}});
  }
  messages.push_back({{"role", "user"}, {"content", "Summarise what you found."}});
  return messages;
}

}  // namespace tavllm::testing
