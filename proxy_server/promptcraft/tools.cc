/*
 * Turns a request's typed tools into plain JSON maps and reads tool lists back, checking the kind
 * of each level. tool_names and tools_to_json_schema walk a list through require_tool_list and
 * tool_function_entry, which throw TypeError through argument_type_error on a wrong kind.
 * normalize_tools and tool_debug_summary read typed ChatCompletionTool values and do no kind
 * checks.
 */
#include "promptcraft/tools.h"

#include "core/errors.h"
#include "core/json_truth.h"

namespace tavllm::promptcraft {

void require_tool_list(const Json& tools) {
  if (!tools.is_null() && !tools.is_array()) throw argument_type_error("tools", "list", kind_name(tools));
}

const Json& tool_function_entry(const Json& tool) {
  // A function-local static lets a missing entry be returned by reference; it lives for the whole
  // program and its first initialisation is thread-safe.
  static const Json kEmpty = Json::object();
  if (!tool.is_object()) throw argument_type_error("tool", "dict", kind_name(tool));
  const auto function = tool.find("function");
  // The truthiness test comes before the kind test, so a falsy non-map such as [], "" or 0 also
  // counts as an empty map, and only truthy non-maps throw.
  if (function == tool.end() || !json_truthy(*function)) return kEmpty;
  if (!function->is_object()) throw argument_type_error("function", "dict", kind_name(*function));
  return *function;
}

Json normalize_tools(const std::optional<std::vector<ChatCompletionTool>>& tools) {
  // An empty list collapses to null like absent tools, so callers see one form for "no tools".
  if (!tools || tools->empty()) return nullptr;
  Json out = Json::array();
  for (const ChatCompletionTool& tool : *tools) {
    Json function = Json::object();
    function["name"] = tool.function.name;
    if (tool.function.description) function["description"] = *tool.function.description;
    // A parameters value that is present but null is left out, just as an absent one is.
    if (tool.function.parameters && !tool.function.parameters->is_null()) {
      function["parameters"] = *tool.function.parameters;
    }
    Json definition = Json::object();
    definition["type"] = tool.type;
    definition["function"] = std::move(function);
    out.push_back(std::move(definition));
  }
  return out;
}

Json normalize_tool_choice(const Json& tool_choice) {
  if (tool_choice.is_null() || tool_choice.is_string() || tool_choice.is_object()) return tool_choice;
  throw argument_type_error("tool_choice", "dict", kind_name(tool_choice));
}

std::vector<std::string> tool_names(const Json& tools) {
  require_tool_list(tools);
  std::vector<std::string> names;
  // Null passes require_tool_list but has no elements, so it returns here before the loop.
  if (tools.is_null()) return names;
  for (const Json& tool : tools) {
    const Json& function = tool_function_entry(tool);
    const auto name = function.find("name");
    // text_form gives a text even for a truthy non-string name, for example the number 5.
    if (name != function.end() && json_truthy(*name)) names.push_back(text_form(*name));
  }
  return names;
}

Json tool_debug_summary(const std::optional<std::vector<ChatCompletionTool>>& tools) {
  Json out = Json::array();
  // Absent tools give an empty list here, not null as in normalize_tools.
  if (!tools) return out;
  for (const ChatCompletionTool& tool : *tools) {
    Json entry = Json::object();
    entry["type"] = tool.type;
    entry["name"] = tool.function.name;
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace tavllm::promptcraft
