// Tool definitions from the benchmark's Python tool sources, read as text
// with the expressions of tool_source_patterns.h. Nothing is executed: the
// sources are only searched. The quirks of the expressions are the
// contract (an arrow without a docstring takes a later one; ''' is not a
// docstring).
#include <set>
#include <string>
#include <vector>

#include "benchmark/datasets/policy_dialogs.h"
#include "benchmark/datasets/tool_source_patterns.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/json_truth.h"
#include "core/regex.h"
#include "core/text.h"

namespace tavllm::datasets {
namespace {

// An owning copy of the trimmed text, so the result can be kept after the viewed input is gone.
std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

// Exact, case-sensitive lookup. A name listed in _ENUM_TYPES gives "string" even if _TYPE_MAP also
// lists it. Otherwise the first matching _TYPE_MAP entry wins. Any name in neither table also
// gives "string".
std::string_view schema_type_of(std::string_view name) {
  for (std::string_view enumeration : PolicyDialogsDataset::_ENUM_TYPES) {
    if (name == enumeration) return "string";
  }
  for (const auto& [source, schema] : PolicyDialogsDataset::_TYPE_MAP) {
    if (name == source) return schema;
  }
  return "string";
}

// The expected action names of the tasks: non-empty, not beginning with
// "_", each once, in code point order.
std::set<std::string> expected_names(const Json& tasks) {
  // Only a list of maps is accepted. A task with no "evaluation_criteria" adds nothing, but one
  // that is present and not a map throws TypeError naming the task's position, e.g. "task 3: ...".
  if (!tasks.is_array()) throw argument_type_error("tasks", "list", kind_name(tasks));
  std::set<std::string> names;
  for (size_t t = 0; t < tasks.size(); ++t) {
    const Json& task = tasks[t];
    const std::string where = "task " + std::to_string(t);
    if (!task.is_object()) throw TypeError(where + " is a " + kind_name(task) + ", not a dict");
    const auto criteria = task.find("evaluation_criteria");
    if (criteria == task.end()) continue;
    if (!criteria->is_object()) throw TypeError(where + ": \"evaluation_criteria\" is not a dict");
    const auto actions = criteria->find("actions");
    // Falsy actions are none, as the task conversion takes them.
    if (actions == criteria->end() || !json_truthy(*actions)) continue;
    if (!actions->is_array()) throw TypeError(where + ": \"actions\" is not a list");
    for (const Json& action : *actions) {
      if (!action.is_object()) throw TypeError(where + ": an action is a " + kind_name(action) + ", not a dict");
      const auto name = action.find("name");
      // An absent or falsy name such as "" or null is skipped before the type check. Only truthy
      // non-strings, such as 5, throw.
      if (name == action.end() || !json_truthy(*name)) continue;
      if (!name->is_string()) throw TypeError(where + ": an action name is a " + kind_name(*name) + ", not a str");
      const std::string& text = name->get_ref<const std::string&>();
      // Names with a leading underscore are dropped. The set removes duplicates and orders the
      // rest, and that order becomes the order of the returned tools.
      if (!text::starts_with(text, "_")) names.insert(text);
    }
  }
  return names;
}

// Nests the parts as {type: "function", function: {name, description, parameters: {type: "object",
// properties, required}}}.
Json tool_definition(const std::string& name, std::string description, Json properties, Json required) {
  Json parameters = Json::object();
  parameters["type"] = "object";
  parameters["properties"] = std::move(properties);
  parameters["required"] = std::move(required);
  Json function = Json::object();
  function["name"] = name;
  function["description"] = std::move(description);
  function["parameters"] = std::move(parameters);
  Json tool = Json::object();
  tool["type"] = "function";
  tool["function"] = std::move(function);
  return tool;
}

// Only a boolean true under "optional" counts. A missing key, false, or a non-boolean such as 1
// leaves the parameter required.
bool is_optional(const Json& record) {
  const auto optional = record.find("optional");
  return optional != record.end() && optional->is_boolean() && optional->get<bool>();
}

// Properties from the docstring's Args body.
void properties_from_args(std::string_view body, const Json& types, Json& properties, Json& required) {
  // Each non-empty line with a colon becomes one property. Lines without a colon, such as wrapped
  // description text, are skipped. For "reason: why it failed", the name is "reason" and the
  // description is "why it failed".
  static const re::StaticRegex kTrailingType(tool_source::kTrailingType);
  for (std::string_view raw : text::split(text::trim(body), "\n")) {
    const std::string_view line = text::trim(raw);
    const size_t colon = line.find(':');
    if (line.empty() || colon == std::string_view::npos) continue;
    // The name is the text before the first colon, with whatever kTrailingType matches removed,
    // and trimmed again.
    const std::string name = trimmed(kTrailingType->sub(trimmed(line.substr(0, colon)), ""));
    const auto typed = types.find(name);
    // An Args name that the signature did not type becomes a required string.
    const Json record = typed != types.end() ? *typed : Json{{"type", "string"}};
    Json property = Json::object();
    property["type"] = record["type"];
    property["description"] = trimmed(line.substr(colon + 1));
    if (const auto items = record.find("items"); items != record.end()) {
      property["items"] = *items;
    } else if (record["type"] == "array") {
      property["items"] = {{"type", "string"}};
    }
    properties[name] = std::move(property);
    if (!is_optional(record)) required.push_back(name);
  }
}

// Properties straight from the parameter list.
void properties_from_types(const Json& types, Json& properties, Json& required) {
  // Used when the docstring has no Args section: every signature parameter becomes a property
  // described only by its own name. Unlike the Args path, this adds no default items schema.
  for (const auto& [name, record] : types.items()) {
    Json property = Json::object();
    property["type"] = record["type"];
    property["description"] = name;
    if (const auto items = record.find("items"); items != record.end()) property["items"] = *items;
    properties[name] = std::move(property);
    if (!is_optional(record)) required.push_back(name);
  }
}

}  // namespace

// Builds one tool per expected name, in set order. With no names it returns an empty list without
// touching any file. A missing source file is skipped. tools_py is searched before extra_py, so a
// definition found in both comes from tools_py.
Json PolicyDialogsDataset::_parse_domain_tools(const std::filesystem::path& tools_py, const Json& tasks,
                                               const std::optional<std::filesystem::path>& extra_py) {
  const std::set<std::string> names = expected_names(tasks);
  Json tools = Json::array();
  if (names.empty()) return tools;

  std::vector<std::string> sources;
  if (std::filesystem::exists(tools_py)) sources.push_back(fs::read_text_file(tools_py));
  if (extra_py && std::filesystem::exists(*extra_py)) sources.push_back(fs::read_text_file(*extra_py));

  static const re::StaticRegex kArgs(tool_source::kArgsSection, re::kDotAll);
  for (const std::string& name : names) {
    std::string parameters_text;
    std::string docstring;
    // The name is escaped so it is matched literally. Groups 1 (parameters) and 3 (docstring) come
    // from kDefinitionTail, and dot-all lets them span lines.
    const re::Regex definition("def\\s+" + re::escape(name) + std::string(tool_source::kDefinitionTail), re::kDotAll);
    for (const std::string& source : sources) {
      if (const auto match = definition.search(source)) {
        parameters_text = trimmed(match->group(1));
        docstring = trimmed(match->group(3));
        break;
      }
    }
    // If no source defines the name, or its docstring is empty, the tool has no parameters and its
    // description is the name with spaces, e.g. get_order_status gives "get order status".
    if (docstring.empty()) {
      tools.push_back(tool_definition(name, text::replace_all(name, "_", " "), Json::object(), Json::array()));
      continue;
    }
    // The description is the docstring's first line. With no newline, find gives npos and substr
    // takes the whole docstring.
    const std::string description = trimmed(std::string_view(docstring).substr(0, docstring.find('\n')));
    const Json types = parameters_text.empty() ? Json::object() : _parse_signature_types(parameters_text);
    Json properties = Json::object();
    Json required = Json::array();
    // An Args section takes precedence: only the parameters it lists appear, typed from the
    // signature. Otherwise every signature parameter appears.
    if (const auto args = kArgs->search(docstring)) {
      properties_from_args(args->group(1), types, properties, required);
    } else {
      properties_from_types(types, properties, required);
    }
    tools.push_back(tool_definition(name, description, std::move(properties), std::move(required)));
  }
  return tools;
}

// Example: "self, user_id: str, limit: int = 10". self is skipped, user_id maps from "str", and
// limit maps from "int" once " = 10" is cut from the type. An untyped "count=3" becomes count
// typed as str.
Json PolicyDialogsDataset::_parse_signature_types(std::string_view signature) {
  Json types = Json::object();
  if (signature.empty()) return types;
  for (const std::string& raw : _split_params(signature)) {
    const std::string piece = trimmed(raw);
    if (piece.empty() || piece == "self") continue;
    std::string name = piece;
    std::string type = "str";
    if (const size_t colon = piece.find(':'); colon != std::string::npos) {
      name = trimmed(std::string_view(piece).substr(0, colon));
      type = trimmed(std::string_view(piece).substr(colon + 1));
    }
    if (const size_t eq = name.find('='); eq != std::string::npos) name = trimmed(std::string_view(name).substr(0, eq));
    if (const size_t eq = type.find('='); eq != std::string::npos) type = trimmed(std::string_view(type).substr(0, eq));
    // A repeated parameter name keeps the record of its last occurrence.
    types[name] = _python_type_to_json_schema(type);
  }
  return types;
}

// Splits only at commas of depth zero. Any of ( [ { < opens a level and any of ) ] } > closes one,
// without matching kinds. So "items: List[Dict[str, int]], flag: bool" gives two pieces.
std::vector<std::string> PolicyDialogsDataset::_split_params(std::string_view signature) {
  std::vector<std::string> pieces;
  std::string current;
  int depth = 0;
  for (const char c : signature) {
    if (c == '(' || c == '[' || c == '{' || c == '<') {
      ++depth;
      current.push_back(c);
    } else if (c == ')' || c == ']' || c == '}' || c == '>') {
      --depth;
      current.push_back(c);
    } else if (c == ',' && depth == 0) {
      // The comma is dropped. Adjacent commas leave an empty piece, which _parse_signature_types
      // skips.
      pieces.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  // The last piece is kept only if it has non-space text, so a trailing comma adds nothing.
  if (!text::trim(current).empty()) pieces.push_back(std::move(current));
  return pieces;
}

// Unwraps a kOptional match first and records optional as true. A kList match then gives an array.
// Otherwise the text before the first '|' is mapped, e.g. "int | None" maps "int" with optional
// false, unless kOptional matched the whole text.
Json PolicyDialogsDataset::_python_type_to_json_schema(std::string_view type_str) {
  static const re::StaticRegex kOptional(tool_source::kOptional);
  static const re::StaticRegex kList(tool_source::kList);
  std::string text = trimmed(type_str);
  bool optional = false;
  if (const auto match = kOptional->match(text)) {
    optional = true;
    text = trimmed(match->group(1));
  }
  Json record = Json::object();
  if (const auto match = kList->match(text)) {
    std::string element = trimmed(match->group(1));
    // A union element keeps only its first alternative. With no '|', npos keeps the whole element.
    element = trimmed(std::string_view(element).substr(0, element.find('|')));
    record["type"] = "array";
    record["items"] = {{"type", std::string(schema_type_of(element))}};
    record["optional"] = optional;
    return record;
  }
  if (const size_t bar = text.find('|'); bar != std::string::npos) text = trimmed(std::string_view(text).substr(0, bar));
  record["type"] = std::string(schema_type_of(text));
  record["optional"] = optional;
  return record;
}

}  // namespace tavllm::datasets
