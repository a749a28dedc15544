/*
 * Tests FncallDataset's record-to-item conversion one helper at a time. _convert numbers each item
 * and assembles it from the flattened question, the chosen function member, the expected calls,
 * the language and the system prompt. The schema helpers map source type names to JSON Schema
 * names. Most checks compare dump_json output, which fixes both key order and exact values. one()
 * converts a single record and also checks that exactly one item comes back.
 */
#include <gtest/gtest.h>

#include <string>

#include "benchmark/datasets/fncall.h"
#include "core/errors.h"

namespace tavllm::datasets {
namespace {

Json message(const char* role, Json content) { return {{"role", role}, {"content", std::move(content)}}; }

class FncallConvertTest : public ::testing::Test {
 protected:
  Json one(const Json& record, const std::string& category = "simple", int64_t start = 0) {
    const Json items = loader_._convert(Json::array({record}), category, start);
    EXPECT_EQ(items.size(), 1u);
    return items[0];
  }
  FncallDataset loader_;
};

TEST_F(FncallConvertTest, ItemIdsAndItemShape) {
  EXPECT_EQ(loader_._convert(Json::array(), "simple"), Json::array());
  Json records = Json::array();
  for (int i = 0; i < 8; ++i) records.push_back(Json::object());
  EXPECT_EQ(loader_._convert(records, "simple")[7]["item_id"], "fncall_simple_00007");
  // Ids are start plus position: 258 + 7 gives 00265 and 123449 + 7 gives 123456, so five digits
  // is a minimum width, not a limit.
  EXPECT_EQ(loader_._convert(records, "simple", 258)[7]["item_id"], "fncall_simple_00265");
  EXPECT_EQ(loader_._convert(records, "simple", 123449)[7]["item_id"], "fncall_simple_123456");

  // python comes from the id; the dict parameter type becomes object, the description defaults to
  // empty, and the possible-value list [10] gives 10.
  const Json item = one({{"id", "simple_python_0"},
                         {"question", {{message("user", "Area of a triangle?")}}},
                         {"function", {{"name", "calc_area"}, {"parameters", {{"type", "dict"}}}}},
                         {"ground_truth", {{{"calc_area", {{"base", {10}}}}}}}});
  EXPECT_EQ(dump_json(item),
            R"({"item_id": "fncall_simple_00000", "category": "simple", "language": "python", "messages": )"
            R"([{"role": "system", "content": "You are a helpful assistant with access to functions. Use the )"
            R"(provided functions to answer the user's query."}, {"role": "user", "content": "Area of a )"
            R"(triangle?"}], "tools": [{"type": "function", "function": {"name": "calc_area", "description": "", )"
            R"("parameters": {"type": "object"}}}], "expected_tool_calls": [{"name": "calc_area", "arguments": )"
            R"({"base": 10}}]})");
}

TEST_F(FncallConvertTest, QuestionFlattening) {
  // At the top level, list turns contribute their message maps, a bare message map is kept and a
  // string is dropped; inside a turn, a map without role and a further nested list are dropped.
  const Json question = {{message("user", "Hi")},
                         {message("assistant", "Sure"), {{"content", "x"}}, {message("user", "nested")}},
                         message("user", 5),
                         "oops",
                         {{"role", "user"}}};
  // Non-string content becomes text, so 5 gives "5", and missing content becomes empty.
  EXPECT_EQ(dump_json(loader_._flatten_fncall_question(question)),
            R"([{"role": "user", "content": "Hi"}, {"role": "assistant", "content": "Sure"}, )"
            R"({"role": "user", "content": "5"}, {"role": "user", "content": ""}])");
  // A question that is not a list gives no messages at all.
  for (const Json& q : {Json("text"), Json::object(), Json(nullptr)}) {
    EXPECT_EQ(loader_._flatten_fncall_question(q), Json::array());
    EXPECT_EQ(one({{"question", q}})["messages"].size(), 1u);  // the system message alone
  }
  // Null content becomes the text None.
  EXPECT_EQ(one({{"question", {{message("user", nullptr)}}}})["messages"][1]["content"], "None");
}

TEST_F(FncallConvertTest, FirstPresentFunctionMemberDecides) {
  const Json fn = {{"name", "f"}};
  // Lookup order is function, functions, tools. The first member present decides even when its
  // value is null, empty or false, which yields no tools. A single object counts as one function.
  const struct {
    const char* name;
    Json record;
    size_t tools;
  } cases[] = {
      {"one object", {{"function", fn}}, 1},
      {"a list", {{"functions", {fn, fn}}}, 2},
      {"tools member", {{"tools", {fn}}}, 1},
      {"function null wins", {{"function", nullptr}, {"functions", {fn}}}, 0},
      {"function {} wins", {{"function", Json::object()}, {"tools", {fn}}}, 0},
      {"function [] wins", {{"function", Json::array()}, {"functions", {fn}}}, 0},
      {"function false", {{"function", false}}, 0},
      {"none", Json::object(), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(one(c.record)["tools"].size(), c.tools);
  }
  // A function list holding a number throws, as does a record that is not an object.
  EXPECT_THROW(one({{"function", {1}}}), TypeError);
  EXPECT_THROW(loader_._convert(Json::array({1}), "simple"), TypeError);
}

TEST_F(FncallConvertTest, ExpectedCalls) {
  // Each ground_truth entry maps a function name to parameters whose values list the accepted
  // answers; the first accepted value becomes the argument, and an empty list is kept as it is.
  const struct {
    const char* name;
    Json record;
    Json expected;
  } cases[] = {
      {"possible answers", {{"ground_truth", {{{"calc_area", {{"base", {10}}, {"unit", {"m", "cm"}}}}}}}},
       {{{"name", "calc_area"}, {"arguments", {{"base", 10}, {"unit", {"m", "cm"}}}}}}},
      {"empty list kept", {{"ground_truth", {{{"f", {{"x", Json::array()}}}}}}},
       {{{"name", "f"}, {"arguments", {{"x", Json::array()}}}}}},
      {"a single list value is not unwrapped", {{"ground_truth", {{{"f", {{"x", {{1, 2}}}}}}}}},
       {{{"name", "f"}, {"arguments", {{"x", {{1, 2}}}}}}}},
      {"no parameters", {{"ground_truth", {{{"f", Json::object()}}}}}, {{{"name", "f"}, {"arguments", Json::object()}}}},
      {"several calls, non-maps skipped",
       {{"ground_truth", {{{"f", {{"a", {1}}}}, {"g", {{"b", {2, 3}}}}}, "text", {{"h", 5}}}}},
       {{{"name", "f"}, {"arguments", {{"a", 1}}}},
        {{"name", "g"}, {"arguments", {{"b", {2, 3}}}}},
        {{"name", "h"}, {"arguments", Json::object()}}}},
      {"[{}] stays", {{"ground_truth", {Json::object()}}}, {Json::object()}},
      {"item form stays", {{"ground_truth", {{{"name", "f"}, {"arguments", {{"a", 1}}}}}}},
       {{{"name", "f"}, {"arguments", {{"a", 1}}}}}},
      {"scalar arguments stay", {{"ground_truth", {{{"f", {{"a", 1}}}}}}}, {{{"f", {{"a", 1}}}}}},
      {"a map is not a list", {{"ground_truth", {{"f", {{"a", {1}}}}}}}, Json::array()},
      {"empty ground truth wins", {{"ground_truth", Json::array()}, {"expected_tool_calls", {{{"name", "f"}}}}},
       Json::array()},
      {"nested lists", {{"ground_truth", {{1}}}}, Json::array()},
      {"expected_tool_calls used", {{"expected_tool_calls", {{{"name", "f"}, {"arguments", Json::object()}}}}},
       {{{"name", "f"}, {"arguments", Json::object()}}}},
      {"neither", Json::object(), Json::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A non-map parameter value such as h: 5 gives empty arguments, and strings between calls are
    // skipped. A scalar parameter value or a call already in name/arguments form leaves
    // ground_truth unchanged. A map ground_truth, or one holding lists, gives []. An empty
    // ground_truth is used even when expected_tool_calls is present.
    EXPECT_EQ(dump_json(one(c.record)["expected_tool_calls"]), dump_json(c.expected));
  }
  // Called directly it throws on a map, whereas through _convert a map ground_truth gives [].
  EXPECT_THROW(loader_._fncall_ground_truth_to_expected(Json::object()), TypeError);
}

TEST_F(FncallConvertTest, LanguageAndSystemPrompt) {
  // Language comes first from a string id, matched without regard to case and testing javascript
  // before java. Otherwise it comes from the category name, matched with case. Anything else,
  // including a numeric id, is python.
  const struct {
    const char* category;
    Json id;  // null: no id member
    const char* language;
  } languages[] = {
      {"simple", "simple_javascript_12", "javascript"}, {"simple", "simple_java_3", "java"},
      {"simple", "live_simple_0-0-0", "python"},        {"simple", "JAVA_test", "java"},
      {"my_javascript", "x", "javascript"},             {"simple", nullptr, "python"},
      {"Java", "x", "python"},                          {"simple", 7, "python"},
  };
  for (const auto& c : languages) {
    SCOPED_TRACE(c.category);
    Json record = Json::object();
    if (!c.id.is_null()) record["id"] = c.id;
    EXPECT_EQ(one(record, c.category)["language"], c.language);
  }

  // A system message anywhere in the question stops the prompt from being added, even for
  // irrelevance.
  const Json own_system = one({{"question", {message("user", "u"), message("system", "mine")}}}, "irrelevance");
  EXPECT_EQ(own_system["messages"].size(), 2u);
  EXPECT_EQ(own_system["messages"][1]["content"], "mine");
  // The role test is case-sensitive: System does not count, so the default prompt is still
  // prepended and the role kept as written.
  const Json capital = one({{"question", {message("System", "s")}}});
  EXPECT_EQ(capital["messages"][0]["role"], "system");
  EXPECT_EQ(capital["messages"][1]["role"], "System");
  EXPECT_EQ(one(Json::object(), "irrelevance")["messages"][0]["content"],
            std::string(FncallDataset::_IRRELEVANCE_SYSTEM_PROMPT));
  // Only the exact category irrelevance gets the irrelevance prompt.
  EXPECT_EQ(one(Json::object(), "live_irrelevance")["messages"][0]["content"],
            std::string(FncallDataset::_DEFAULT_SYSTEM_PROMPT));
  EXPECT_EQ(FncallDataset::_IRRELEVANCE_SYSTEM_PROMPT.size(), 209u);
}

TEST_F(FncallConvertTest, ToolSchemaGolden) {
  // dict becomes object, float number, String string, ArrayList array and the nested int integer;
  // required is carried over unchanged.
  const Json fn = parse_json(
      R"({"name": "f", "description": "d", "parameters": {"type": "dict", "properties": {"x": {"type": "float"}, )"
      R"("y": {"type": "String"}, "z": {"type": "ArrayList", "items": {"type": "int"}}}, "required": ["x"]}})");
  EXPECT_EQ(dump_json(loader_._fncall_function_to_openai_tool(fn)),
            R"({"type": "function", "function": {"name": "f", "description": "d", "parameters": {"type": "object", )"
            R"("properties": {"x": {"type": "number"}, "y": {"type": "string"}, "z": {"type": "array", "items": )"
            R"({"type": "integer"}}}, "required": ["x"]}}})");
  // Missing members default to an empty name and description and an empty parameters map, with no
  // type added.
  EXPECT_EQ(dump_json(loader_._fncall_function_to_openai_tool(Json::object())),
            R"({"type": "function", "function": {"name": "", "description": "", "parameters": {}}})");
  // Odd values that are present are copied through: null parameters, a numeric name.
  EXPECT_TRUE(loader_._fncall_function_to_openai_tool({{"parameters", nullptr}})["function"]["parameters"].is_null());
  EXPECT_EQ(loader_._fncall_function_to_openai_tool({{"name", 3}})["function"]["name"], 3);
  // The function itself must be a map.
  EXPECT_THROW(loader_._fncall_function_to_openai_tool(nullptr), TypeError);
}

TEST_F(FncallConvertTest, SchemaTypeNormalisation) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"type": "Float"})", R"({"type": "string"})"},
      {R"({"type": "float32"})", R"({"type": "string"})"},
      {R"({"type": "null"})", R"({"type": "null"})"},
      {R"({"type": "object"})", R"({"type": "object"})"},
      {R"({"type": "long"})", R"({"type": "integer"})"},
      {R"({"type": ["int", "null"]})", R"({"type": ["int", "null"]})"},
      {R"({"properties": {"type": {"type": "str"}}})", R"({"properties": {"type": {"type": "string"}}})"},
      {R"({"enum": ["int", "float"], "type": "tuple"})", R"({"enum": ["int", "float"], "type": "array"})"},
      {R"([{"type": "bool"}, "int", {"default": {"type": "HashMap"}}])",
       R"([{"type": "boolean"}, "int", {"default": {"type": "object"}}])"},
      {R"({"type": 5, "x": {"type": "char"}})", R"({"type": 5, "x": {"type": "string"}})"},
  };
  // Only string type values are rewritten. Float and float32 come out as string, unlike float;
  // null and object stay; long becomes integer. A type list, a numeric type and enum entries are
  // left alone. Property keys are names, so the property called type is not rewritten itself,
  // while lists and maps such as default are walked.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Json value = parse_json(c.in);
    FncallDataset::_normalize_schema_types(value);
    EXPECT_EQ(dump_json(value), c.out);
    FncallDataset::_normalize_schema_types(value);  // a second pass changes nothing
    EXPECT_EQ(dump_json(value), c.out);
  }
  // As deep as the reader allows, without exhausting the stack.
  std::string deep;
  // 255 wrappers around the inner map make 256 nested objects, and the walk must still reach the
  // innermost type.
  for (int i = 0; i < 255; ++i) deep += R"({"a": )";
  deep += R"({"type": "int"})";
  for (int i = 0; i < 255; ++i) deep += "}";
  Json value = parse_json(deep);
  FncallDataset::_normalize_schema_types(value);
  EXPECT_NE(dump_json(value).find(R"("type": "integer")"), std::string::npos);
}

TEST_F(FncallConvertTest, NormalizeTools) {
  // Only a list of functions is read: null, an empty list, a single map and a number all give [].
  for (const Json& functions : {Json(nullptr), Json::array(), Json({{"name", "f"}}), Json(0)}) {
    EXPECT_EQ(loader_._normalize_tools(functions), Json::array());
  }
  const Json ready = {{"type", "function"}, {"function", {{"name", "g"}}}};
  // Non-map entries are dropped, and an entry already shaped as a function tool is kept unchanged.
  EXPECT_EQ(loader_._normalize_tools({"text", 5, ready}), Json::array({ready}));
  // arguments stands in for missing parameters; only the top-level dict becomes object here, and
  // the nested int is left as it is.
  EXPECT_EQ(dump_json(loader_._normalize_tools(parse_json(
                R"([{"name": "f", "arguments": {"type": "dict", "properties": {"a": {"type": "int"}}}}])"))),
            R"([{"type": "function", "function": {"name": "f", "description": "", "parameters": {"type": "object", )"
            R"("properties": {"a": {"type": "int"}}}}}])");
  // When both are present, parameters wins even if it is not a map.
  EXPECT_EQ(loader_._normalize_tools(parse_json(R"([{"name": "f", "parameters": 1, "arguments": 2}])"))[0]["function"]
                                    ["parameters"],
            1);
  // Without a name, the text form of the whole function map becomes the name, and parameters
  // default to an object with no properties.
  EXPECT_EQ(dump_json(loader_._normalize_tools(parse_json(R"([{"description": "x"}])"))),
            R"([{"type": "function", "function": {"name": "{'description': 'x'}", "description": "", )"
            R"("parameters": {"type": "object", "properties": {}}}}])");
}

}  // namespace
}  // namespace tavllm::datasets
