/*
 * Checks that a chat request's values, and the texts llama.cpp reads as JSON, nest no deeper than
 * kJsonMaxDepth, throwing HttpError 400 for the first field past it. check_request_nesting walks
 * each message's content and then its tool calls, then each tool's parameters, then the tool
 * choice. Values are measured with json_depth, and texts with json_text_depth.
 */
#include "gguf_engine/request_nesting.h"

#include <string>
#include <string_view>
#include <variant>

#include "core/errors.h"
#include "promptcraft/llama_messages.h"

namespace tavllm::gguf {

namespace {

// The field goes both into the message and into the error's param, e.g. field "tool_choice" at
// depth 300 gives "Invalid 'tool_choice': it nests 300 levels deep, more than the 256 this server
// reads".
[[noreturn]] void refuse(const std::string& field, const std::string& what, int depth) {
  throw HttpError(400,
                  "Invalid '" + field + "': " + what + " " + std::to_string(depth) + " levels deep, more than the " +
                      std::to_string(kJsonMaxDepth) + " this server reads",
                  field);
}

void check_value(const Json& value, const std::string& field) {
  if (const int depth = json_depth(value); depth > kJsonMaxDepth) refuse(field, "it nests", depth);
}

void check_text(std::string_view text, const std::string& field) {
  // An empty optional means the text did not read as JSON, so it is left unmeasured.
  const std::optional<int> depth = json_text_depth(text);
  if (depth && *depth > kJsonMaxDepth) refuse(field, "its JSON nests", *depth);
}

// The text of a tool result as a template that takes only text sees it:
// the texts of its text parts ("" for one without a text) joined as llama.cpp
// joins them, a line feed before each once the text so far is not empty.
std::string joined_text(const std::vector<ContentItem>& items) {
  std::string out;
  for (const ContentItem& item : items) {
    std::string_view text;
    if (const auto* part = std::get_if<MessagePart>(&item)) {
      if (part->type != "text") continue;
      if (part->text) text = *part->text;
    } else {
      const Json& map = std::get<Json>(item);
      if (!map.is_object() || map.value("type", Json()) != "text") continue;
      const auto value = map.find("text");
      if (value != map.end() && value->is_string()) text = value->get_ref<const std::string&>();
    }
    // Parts "a", "" and "b" give "a\n\nb": the empty part still adds a line feed because the text
    // so far is non-empty, while a leading empty part adds none.
    if (!out.empty()) out += '\n';
    out += text;
  }
  return out;
}

void check_content(const ChatMessage& message, const std::string& field) {
  // Only tool results have their text measured as JSON; other roles' string content passes
  // unchecked.
  const bool tool_result = promptcraft::llama_cpp_role(message.role) == "tool";
  if (const auto* text = std::get_if<std::string>(&message.content)) {
    if (tool_result) check_text(*text, field);
    return;
  }
  const auto* items = std::get_if<std::vector<ContentItem>>(&message.content);
  if (items == nullptr) return;
  for (size_t j = 0; j < items->size(); ++j) {
    const ContentItem& item = (*items)[j];
    const std::string part_field = field + "[" + std::to_string(j) + "]";
    // Map items are measured whole; a MessagePart is measured only through an image_url held as
    // JSON.
    if (const auto* map = std::get_if<Json>(&item)) {
      check_value(*map, part_field);
    } else if (const auto& image = std::get<MessagePart>(item).image_url) {
      if (const auto* reference = std::get_if<Json>(&*image)) check_value(*reference, part_field + ".image_url");
    }
  }
  // The parts are measured once more as the single joined text a text-only template would read.
  if (tool_result) check_text(joined_text(*items), field);
}

void check_tool_calls(const Json& calls, const std::string& field) {
  check_value(calls, field);
  if (!calls.is_array()) return;
  for (size_t k = 0; k < calls.size(); ++k) {
    const Json& call = calls[k];
    if (!call.is_object()) continue;
    const auto function = call.find("function");
    if (function == call.end() || !function->is_object()) continue;
    const auto arguments = function->find("arguments");
    // Arguments that are not strings were already measured as part of the whole calls value above.
    if (arguments != function->end() && arguments->is_string()) {
      check_text(arguments->get_ref<const std::string&>(),
                 field + "[" + std::to_string(k) + "].function.arguments");
    }
  }
}

}  // namespace

void check_request_nesting(const std::vector<ChatMessage>& messages,
                           const std::optional<std::vector<ChatCompletionTool>>& tools,
                           const std::optional<Json>& tool_choice) {
  // The check order here decides which field the error names when several nest too deep.
  for (size_t i = 0; i < messages.size(); ++i) {
    const std::string field = "messages[" + std::to_string(i) + "]";
    check_content(messages[i], field + ".content");
    if (messages[i].tool_calls) check_tool_calls(*messages[i].tool_calls, field + ".tool_calls");
  }
  if (tools) {
    for (size_t k = 0; k < tools->size(); ++k) {
      if (const auto& parameters = (*tools)[k].function.parameters) {
        check_value(*parameters, "tools[" + std::to_string(k) + "].function.parameters");
      }
    }
  }
  if (tool_choice) check_value(*tool_choice, "tool_choice");
}

}  // namespace tavllm::gguf
