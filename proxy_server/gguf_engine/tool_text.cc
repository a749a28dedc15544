/*
 * Thin wrappers over promptcraft: one gathers the fallback tool calls parsed from generated text
 * into a JSON list, the other strips tool-call markup.
 */
#include "gguf_engine/tool_text.h"

#include "promptcraft/tool_calls.h"
#include "promptcraft/tool_markup.h"

namespace tavllm::gguf {

Json text_tool_calls(const std::string& text, const Json& tools) {
  Json records = Json::array();
  for (const ToolCall& call : promptcraft::fallback_tool_calls_from_text(text, tools)) records.push_back(call);
  return records;
}

std::optional<std::string> text_without_markup(const std::string& text) {
  return promptcraft::text_without_tool_markup(text);
}

}  // namespace tavllm::gguf
