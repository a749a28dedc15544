// Tool schemas of function-calling items: the benchmark's function
// descriptions as tool definitions with JSON Schema type names.
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "benchmark/datasets/fncall.h"
#include "core/errors.h"

namespace tavllm::datasets {
namespace {

// Type names as programming languages spell them, and the JSON Schema type.
constexpr std::array<std::pair<std::string_view, std::string_view>, 15> TYPE_MAP{{
    {"float", "number"},
    {"double", "number"},
    {"int", "integer"},
    {"long", "integer"},
    {"dict", "object"},
    {"HashMap", "object"},
    {"list", "array"},
    {"ArrayList", "array"},
    {"Array", "array"},
    {"tuple", "array"},
    {"bool", "boolean"},
    {"str", "string"},
    {"String", "string"},
    {"char", "string"},
    {"any", "string"},
}};

constexpr std::array<std::string_view, 7> kSchemaTypes{"string", "integer", "number", "boolean",
                                                       "array",  "object",  "null"};

// Language spellings are mapped first, and JSON Schema names keep themselves. Any other name
// becomes "string", including case variants such as "Integer" or "Dict" that TYPE_MAP does not
// list.
std::string_view schema_type_for(std::string_view name) {
  for (const auto& [found, written] : TYPE_MAP) {
    if (name == found) return written;
  }
  for (std::string_view type : kSchemaTypes) {
    if (name == type) return type;
  }
  return "string";
}

// A top-level "type" "dict" of a parameters map reads "object".
void set_object_type(Json& parameters) {
  // Only the top level is changed here. Nested "dict" types reach "object" through TYPE_MAP in
  // _normalize_schema_types.
  if (const auto type = parameters.find("type"); type != parameters.end() && *type == "dict") *type = "object";
}

Json tool_definition(Json name, Json description, Json parameters) {
  Json function = Json::object();
  function["name"] = std::move(name);
  function["description"] = std::move(description);
  function["parameters"] = std::move(parameters);
  return {{"type", "function"}, {"function", std::move(function)}};
}

// A present member is returned even when its value is null; only an absent one gets the fallback.
Json member_or(const Json& map, const char* key, Json fallback) {
  const auto it = map.find(key);
  return it == map.end() ? std::move(fallback) : *it;
}

}  // namespace

// Every member named "type" whose value is a string is rewritten, at any depth. A property called
// "type" whose value is a schema map is descended into instead. The stacked pointers stay valid
// because the loop only reassigns string values and never adds or removes members.
void FncallDataset::_normalize_schema_types(Json& obj) {
  // An explicit stack: a schema as deep as the JSON reader allows must not
  // exhaust the call stack.
  std::vector<Json*> pending{&obj};
  while (!pending.empty()) {
    Json& node = *pending.back();
    pending.pop_back();
    if (node.is_object()) {
      for (auto& [name, value] : node.items()) {
        if (name == "type" && value.is_string()) {
          value = std::string(schema_type_for(value.get_ref<const std::string&>()));
        } else {
          pending.push_back(&value);
        }
      }
    } else if (node.is_array()) {
      for (Json& element : node) pending.push_back(&element);
    }
  }
}

// Parameters that are not a map pass through unchanged. A missing name or description becomes "".
Json FncallDataset::_fncall_function_to_openai_tool(const Json& fn) const {
  if (!fn.is_object()) throw argument_type_error("fn", "dict", kind_name(fn));
  Json parameters = member_or(fn, "parameters", Json::object());
  if (parameters.is_object()) {
    set_object_type(parameters);
    _normalize_schema_types(parameters);
  }
  return tool_definition(member_or(fn, "name", ""), member_or(fn, "description", ""), std::move(parameters));
}

// There are three forms. A complete tool definition is copied as it is. A bare description takes
// "parameters", else "arguments", and only its top-level type is fixed. Any other map becomes a
// tool named by its text form, with an empty object schema. Non-map elements are skipped.
Json FncallDataset::_normalize_tools(const Json& functions) const {
  Json tools = Json::array();
  if (!functions.is_array() || functions.empty()) return tools;
  for (const Json& element : functions) {
    if (!element.is_object()) continue;
    if (element.contains("type") && element.contains("function")) {
      tools.push_back(element);
    } else if (element.contains("name")) {
      Json parameters = element.contains("parameters") ? element["parameters"]
                                                       : member_or(element, "arguments", Json::object());
      if (parameters.is_object()) set_object_type(parameters);
      tools.push_back(tool_definition(element["name"], member_or(element, "description", ""), std::move(parameters)));
    } else {
      tools.push_back(tool_definition(text_form(element), "", {{"type", "object"}, {"properties", Json::object()}}));
    }
  }
  return tools;
}

}  // namespace tavllm::datasets
