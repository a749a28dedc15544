#include "promptcraft/tool_schema.h"

#include <array>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "core/json_members.h"
#include "core/json_schema.h"
#include "core/json_truth.h"
#include "promptcraft/tools.h"

namespace tavllm::promptcraft {
namespace {

// Keywords whose value is a map from names to schemas.
constexpr std::array<std::string_view, 5> kSchemaMapKeywords = {"properties", "patternProperties", "definitions",
                                                                "$defs", "dependencies"};
// Keywords whose value is data, never a schema.
constexpr std::array<std::string_view, 4> kDataKeywords = {"enum", "const", "default", "examples"};

bool is_one_of(std::string_view key, const auto& keywords) {
  for (std::string_view keyword : keywords) {
    if (key == keyword) return true;
  }
  return false;
}

void rebase_refs(Json& schema, std::string_view base);

// Rebases every schema in a keyword's value: a schema, a list of schemas, or
// (for other unknown shapes) whatever schemas it holds.
void rebase_refs_in_value(Json& value, std::string_view base) {
  if (value.is_object()) {
    rebase_refs(value, base);
  } else if (value.is_array()) {
    for (Json& item : value) rebase_refs_in_value(item, base);
  }
}

// Rewrites local references ("#" and "#/...") of a schema that moves from
// the document root to the JSON pointer `base`, so they keep pointing at the
// same subschema.
void rebase_refs(Json& schema, std::string_view base) {
  for (auto& [key, value] : schema.items()) {
    if (key == "$ref") {
      if (value.is_string()) {
        const std::string& ref = value.get_ref<const std::string&>();
        if (ref == "#" || ref.starts_with("#/")) value = "#" + std::string(base) + ref.substr(1);
      }
    } else if (is_one_of(key, kDataKeywords)) {
      continue;
    } else if (is_one_of(key, kSchemaMapKeywords) && value.is_object()) {
      for (auto& [name, subschema] : value.items()) rebase_refs_in_value(subschema, base);
    } else {
      rebase_refs_in_value(value, base);
    }
  }
}

// The schema that a named tool's arguments must satisfy.
Json parameter_schema(const Json& function, std::string_view definition_pointer) {
  const auto parameters = function.find("parameters");
  if (parameters == function.end() || parameters->is_null()) {
    return Json{{"type", "object"}, {"additionalProperties", false}};
  }
  if (!parameters->is_object()) return Json{{"type", "object"}, {"properties", Json::object()}};
  Json schema;
  if (parameters->contains("type")) {
    schema = *parameters;
  } else {
    const auto properties = parameters->find("properties");
    schema = Json{{"type", "object"}, {"properties", properties == parameters->end() ? Json::object() : *properties}};
  }
  rebase_refs(schema, definition_pointer);
  return schema;
}

}  // namespace

Json tools_to_json_schema(const Json& tools) {
  if (!tools.is_array()) throw argument_type_error("tools", "list", kind_name(tools));
  if (tools.empty()) {
    return Json{{"type", "object"}, {"properties", Json::object()}, {"additionalProperties", false}};
  }
  Json definitions = Json::object();
  Json conditions = Json::array();
  Json names = Json::array();
  for (size_t i = 0; i < tools.size(); ++i) {
    const Json& function = tool_function_entry(tools[i]);
    const auto name = function.find("name");
    if (name == function.end() || !json_truthy(*name)) continue;
    names.push_back(*name);
    const std::string key = "Tool" + std::to_string(i) + "Params";
    // Appended without a look-up: the keys differ by their index, and a
    // look-up per tool would cost the square of the tools' number.
    json_detail::append_member(definitions, std::string(key), parameter_schema(function, "/definitions/" + key));
    conditions.push_back(Json{
        {"if", {{"properties", {{"name", {{"const", *name}}}}}}},
        {"then", {{"properties", {{"arguments", {{"$ref", "#/definitions/" + key}}}}}}},
    });
  }
  Json schema = Json::object();
  schema["$schema"] = std::string(kDraft07SchemaUri);
  schema["type"] = "object";
  schema["properties"] = Json{{"name", {{"type", "string"}, {"enum", std::move(names)}}},
                              {"arguments", {{"type", "object"}}}};
  schema["required"] = Json::array({"name", "arguments"});
  schema["additionalProperties"] = false;
  schema["allOf"] = std::move(conditions);
  schema["definitions"] = std::move(definitions);
  return schema;
}

}  // namespace tavllm::promptcraft
