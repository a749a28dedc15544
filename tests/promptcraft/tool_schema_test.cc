/*
 * Checks tools_to_json_schema, which turns a list of function tools into one draft-07 schema for a
 * payload with name and arguments keys. The name must come from an enum of tool names. Each named
 * tool adds one if/then entry that sends the arguments to that tool's parameters, which are kept
 * under definitions. Most tests compile the generated schema and run sample payloads through
 * satisfies and expect_payloads, so they check behaviour as well as the exact text. Others pin the
 * dumped text, the errors raised for malformed input and how local references inside parameters
 * are rewritten.
 */
#include "promptcraft/tool_schema.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/errors.h"
#include "core/json_schema.h"

namespace tavllm::promptcraft {
namespace {

// check_schema throws for a schema that is not itself valid, so such a schema fails here before
// any payload is judged.
bool satisfies(const Json& schema, const std::string& payload) {
  check_schema(schema);
  return JsonSchema::compile(schema).validate(parse_json(payload)).valid;
}

struct PayloadCase {
  std::string payload;
  bool valid;
};

void expect_payloads(const Json& schema, const std::vector<PayloadCase>& cases) {
  for (const PayloadCase& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(satisfies(schema, c.payload), c.valid);
  }
}

TEST(ToolsToJsonSchema, EmptyListAdmitsOnlyTheEmptyObject) {
  const Json schema = tools_to_json_schema(Json::array());
  // An empty list gives a minimal schema with no $schema, allOf or definitions. With
  // additionalProperties false, only {} passes.
  EXPECT_EQ(dump_json(schema), R"({"type": "object", "properties": {}, "additionalProperties": false})");
  expect_payloads(schema, {{"{}", true}, {R"({"name": "a", "arguments": {}})", false}});
}

TEST(ToolsToJsonSchema, AnythingButAListIsRefused) {
  // Null, an object and a bare string all throw TypeError. The message for null names the type
  // NoneType.
  for (const Json& bad : {Json(), Json::object(), Json("read_file")}) {
    SCOPED_TRACE(dump_json(bad));
    EXPECT_THROW(tools_to_json_schema(bad), TypeError);
  }
  try {
    tools_to_json_schema(Json());
    FAIL();
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "Argument 'tools' has incorrect type (expected list, got NoneType)");
  }
  // The type check also looks inside the list: a string element, or a function field that holds a
  // string, throws as well.
  EXPECT_THROW(tools_to_json_schema(Json::array({"read_file"})), TypeError);
  EXPECT_THROW(tools_to_json_schema(parse_json(R"([{"function": "read_file"}])")), TypeError);
}

TEST(ToolsToJsonSchema, SkippedToolsKeepTheirPositionInDefinitionKeys) {
  // The first tool has no name and adds nothing, yet the second still gets Tool1Params: definition
  // keys follow the index in the input list, not the count of named tools.
  const Json schema = tools_to_json_schema(parse_json(R"([
    {"type": "function", "function": {"description": "no name"}},
    {"type": "function", "function": {"name": "read_file", "parameters": {"type": "object"}}}
  ])"));
  EXPECT_EQ(dump_json(schema),
            R"({"$schema": "http://json-schema.org/draft-07/schema#", "type": "object", "properties": )"
            R"({"name": {"type": "string", "enum": ["read_file"]}, "arguments": {"type": "object"}}, )"
            R"("required": ["name", "arguments"], "additionalProperties": false, "allOf": [{"if": )"
            R"({"properties": {"name": {"const": "read_file"}}}, "then": {"properties": {"arguments": )"
            R"({"$ref": "#/definitions/Tool1Params"}}}}], "definitions": {"Tool1Params": {"type": "object"}}})");
}

TEST(ToolsToJsonSchema, ToolsWithoutNamesAdmitNoPayload) {
  // A missing function, a null function, and an empty, null or false name all leave a tool out, so
  // enum, allOf and definitions all come out empty.
  const Json schema = tools_to_json_schema(parse_json(R"([
    {"type": "function"}, {"type": "function", "function": null}, {"function": {"name": ""}},
    {"function": {"name": null, "parameters": {"type": "object"}}}, {"function": {"name": false}}
  ])"));
  EXPECT_EQ(schema["properties"]["name"]["enum"], Json::array());
  EXPECT_EQ(schema["allOf"], Json::array());
  EXPECT_EQ(schema["definitions"], Json::object());
  // Draft-07 wants at least one schema in "allOf", so the validator refuses
  // this schema itself rather than any payload.
  EXPECT_THROW(check_schema(schema), SchemaError);
}

TEST(ToolsToJsonSchema, ParameterSchemasByKindOfParameters) {
  // The parameters shape each definition. The parameterless none and null tools reject any
  // argument key. The typeless schema gains type object but keeps only its properties, so its
  // required list is lost and {} passes. The non-object "text" becomes an object with empty
  // properties that allows any keys.
  const Json schema = tools_to_json_schema(parse_json(R"([
    {"function": {"name": "none"}},
    {"function": {"name": "null", "parameters": null}},
    {"function": {"name": "typeless", "parameters": {"properties": {"path": {"type": "string"}}, "required": ["path"]}}},
    {"function": {"name": "typed", "parameters": {"type": "object", "properties": {"path": {"type": "string"}},
                                                  "required": ["path"], "additionalProperties": false}}},
    {"function": {"name": "odd", "parameters": "text"}}
  ])"));
  EXPECT_EQ(dump_json(schema["definitions"]["Tool2Params"]),
            R"({"type": "object", "properties": {"path": {"type": "string"}}})");
  EXPECT_EQ(dump_json(schema["definitions"]["Tool4Params"]), R"({"type": "object", "properties": {}})");
  // Besides the per-tool rules, the outer schema rejects an extra id key, missing arguments, an
  // unknown name and arguments given as an array.
  expect_payloads(schema, {
                              {R"({"name": "none", "arguments": {}})", true},
                              {R"({"name": "none", "arguments": {"x": 1}})", false},
                              {R"({"name": "null", "arguments": {"x": 1}})", false},
                              {R"({"name": "typeless", "arguments": {}})", true},
                              {R"({"name": "typeless", "arguments": {"path": 1}})", false},
                              {R"({"name": "typeless", "arguments": {"other": 1}})", true},
                              {R"({"name": "typed", "arguments": {}})", false},
                              {R"({"name": "typed", "arguments": {"path": "a"}})", true},
                              {R"({"name": "typed", "arguments": {"path": "a", "x": 1}})", false},
                              {R"({"name": "odd", "arguments": {"x": 1}})", true},
                              {R"({"name": "typed", "arguments": {"path": "a"}, "id": "1"})", false},
                              {R"({"name": "typed"})", false},
                              {R"({"name": "other", "arguments": {}})", false},
                              {R"({"name": "typed", "arguments": []})", false},
                          });
}

TEST(ToolsToJsonSchema, DuplicatedNamesMustSatisfyBothParameterSchemas) {
  // Both copies of f stay in the enum, and each adds its own if/then. A payload named f must
  // therefore satisfy both parameter schemas at once.
  const Json schema = tools_to_json_schema(parse_json(R"([
    {"function": {"name": "f", "parameters": {"type": "object", "required": ["a"]}}},
    {"function": {"name": "f", "parameters": {"type": "object", "required": ["b"]}}}
  ])"));
  EXPECT_EQ(schema["properties"]["name"]["enum"], Json::array({"f", "f"}));
  EXPECT_EQ(schema["allOf"].size(), 2u);
  expect_payloads(schema, {{R"({"name": "f", "arguments": {"a": 1}})", false},
                           {R"({"name": "f", "arguments": {"b": 1}})", false},
                           {R"({"name": "f", "arguments": {"a": 1, "b": 2}})", true}});
}

TEST(ToolsToJsonSchema, NamesEnterTheEnumAsTheyStand) {
  // A non-string name goes into enum and const unchanged. The payload still fails, because the
  // outer schema requires name to be a string.
  const Json schema = tools_to_json_schema(parse_json(R"([{"function": {"name": 5}}])"));
  EXPECT_EQ(schema["properties"]["name"]["enum"], Json::array({5}));
  EXPECT_EQ(schema["allOf"][0]["if"]["properties"]["name"]["const"], 5);
  expect_payloads(schema, {{R"({"name": 5, "arguments": {}})", false}});
}

TEST(ToolsToJsonSchema, LocalReferencesOfParametersAreRebased) {
  // Local $ref values that start with # are rebased under the tool's definition entry. This
  // includes the bare #, which points at the parameters root. A property that is merely named $ref
  // is left alone.
  const Json schema = tools_to_json_schema(parse_json(R"([
    {"function": {"name": "skip"}},
    {"function": {"name": "tree", "parameters": {
      "type": "object",
      "properties": {
        "node": {"$ref": "#/$defs/Node"},
        "kind": {"enum": [{"$ref": "#/$defs/Node"}]},
        "$ref": {"type": "string"}
      },
      "$defs": {"Node": {"type": "object", "properties": {"children": {"type": "array", "items": {"$ref": "#/$defs/Node"}}},
                         "additionalProperties": false}}
    }}},
    {"function": {"name": "self", "parameters": {"type": "object", "properties": {"next": {"$ref": "#"}}}}}
  ])"));
  // This is the tree tool, because skip still takes index 0.
  const Json& tree = schema["definitions"]["Tool1Params"];
  EXPECT_EQ(tree["properties"]["node"]["$ref"], "#/definitions/Tool1Params/$defs/Node");
  EXPECT_EQ(tree["$defs"]["Node"]["properties"]["children"]["items"]["$ref"], "#/definitions/Tool1Params/$defs/Node");
  EXPECT_EQ(tree["properties"]["kind"]["enum"][0]["$ref"], "#/$defs/Node");  // data, not a reference
  EXPECT_EQ(schema["definitions"]["Tool2Params"]["properties"]["next"]["$ref"], "#/definitions/Tool2Params");
  // The recursive Node and self references must resolve through the rewritten paths for these
  // payloads to be judged correctly.
  expect_payloads(schema, {
                              {R"({"name": "tree", "arguments": {"node": {"children": [{"children": []}]}}})", true},
                              {R"({"name": "tree", "arguments": {"node": {"children": [{"x": 1}]}}})", false},
                              {R"({"name": "self", "arguments": {"next": {"next": {}}}})", true},
                              {R"({"name": "self", "arguments": {"next": {"next": 1}}})", false},
                          });
}

}  // namespace
}  // namespace tavllm::promptcraft
