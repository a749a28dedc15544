// The markup of emulated tool calls, shared by the tool instruction (which
// asks the model for it) and the readers that find it in generated text.
// Tags are exact and case-sensitive.
#pragma once

#include <string_view>

namespace tavllm::promptcraft {

// A tool call: kToolCallOpen, a JSON object {"name", "arguments"}, and
// kToolCallClose (which a model may leave out).
inline constexpr std::string_view kToolCallOpen = "<tool_call>";
inline constexpr std::string_view kToolCallClose = "</tool_call>";

// Gemma-style turns: a tool_code turn opens with kToolCodeTurnOpen and ends
// with kTurnClose; a tool_output turn opens with kToolOutputTurnOpen.
inline constexpr std::string_view kToolCodeTurnOpen = "<start_of_turn>tool_code";
inline constexpr std::string_view kToolOutputTurnOpen = "<start_of_turn>tool_output";
inline constexpr std::string_view kTurnClose = "</start_of_turn>";

}  // namespace tavllm::promptcraft
