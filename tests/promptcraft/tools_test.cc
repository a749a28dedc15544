/*
 * Checks how tool definitions and tool_choice values move between typed records and JSON. Typed
 * tools become JSON maps, JSON tool lists are read back for their names, and values of the wrong
 * kind raise TypeError. The tool helper builds a record with only the fields a case needs.
 */
#include "promptcraft/tools.h"

#include <gtest/gtest.h>

#include "core/errors.h"

namespace tavllm::promptcraft {
namespace {

// An omitted description or parameters stays nullopt, so the converters see the field as absent
// rather than as JSON null.
ChatCompletionTool tool(std::string name, std::optional<std::string> description = std::nullopt,
                        std::optional<Json> parameters = std::nullopt) {
  return ChatCompletionTool{.function = {.name = std::move(name), .description = std::move(description),
                                         .parameters = std::move(parameters)}};
}

TEST(NormalizeTools, MapFormWithoutNullFields) {
  // A missing list and an empty list both become null, not an empty array.
  EXPECT_TRUE(normalize_tools(std::nullopt).is_null());
  EXPECT_TRUE(normalize_tools(std::vector<ChatCompletionTool>{}).is_null());
  // A field that is nullopt or holds JSON null is left out of the map, as b and c show. Keys come
  // in the order type and function, then name, description and parameters.
  const Json result = normalize_tools(std::vector<ChatCompletionTool>{
      tool("read_file", "Reads a file", parse_json(R"({"type": "object"})")), tool("b"), tool("c", std::nullopt, Json())});
  EXPECT_EQ(dump_json(result),
            R"([{"type": "function", "function": {"name": "read_file", "description": "Reads a file", "parameters": )"
            R"({"type": "object"}}}, {"type": "function", "function": {"name": "b"}}, {"type": "function", "function": )"
            R"({"name": "c"}}])");
}

TEST(NormalizeToolChoice, TextsUnchangedMapsCopiedOthersRefused) {
  EXPECT_TRUE(normalize_tool_choice(nullptr).is_null());
  // Strings pass through untouched, including spaces and case.
  EXPECT_EQ(normalize_tool_choice(" Auto "), " Auto ");
  const Json choice = parse_json(R"({"type": "function", "function": {"name": "f"}})");
  // A map is returned as a separate object equal to the input.
  const Json copy = normalize_tool_choice(choice);
  EXPECT_EQ(copy, choice);
  EXPECT_NE(&copy, &choice);
  // Numbers, booleans and arrays are refused with TypeError.
  for (const Json& bad : {Json(1), Json(true), Json::array({"a"})}) {
    SCOPED_TRACE(dump_json(bad));
    EXPECT_THROW(normalize_tool_choice(bad), TypeError);
  }
}

TEST(ToolNames, NonEmptyNamesInOrderWithRepeats) {
  EXPECT_TRUE(tool_names(nullptr).empty());
  EXPECT_TRUE(tool_names(Json::array()).empty());
  // Entries with an empty name, no function, a null function or no name key are skipped. The
  // number 7 is turned into its text, and the repeated a is kept.
  const Json tools = parse_json(R"([
    {"type": "function", "function": {"name": "a"}},
    {"type": "function", "function": {"name": ""}},
    {"type": "function", "function": {"name": "b"}},
    {"type": "function", "function": null},
    {"type": "function"},
    {"type": "function", "function": {}},
    {"type": "function", "function": {"name": 7}},
    {"type": "function", "function": {"name": "a"}}
  ])");
  EXPECT_EQ(tool_names(tools), (std::vector<std::string>{"a", "b", "7", "a"}));
}

TEST(ToolNames, WrongKindsAreTypeErrors) {
  try {
    tool_names(Json("read_file"));
    FAIL();
  } catch (const TypeError& e) {
    // The message uses Python-style type names, str here.
    EXPECT_STREQ(e.what(), "Argument 'tools' has incorrect type (expected list, got str)");
  }
  EXPECT_THROW(tool_names(Json::array({"read_file"})), TypeError);
  EXPECT_THROW(tool_names(parse_json(R"([{"function": "read_file"}])")), TypeError);
}

TEST(ToolDebugSummary, TypeAndNamePerTool) {
  // Unlike normalize_tools, a missing list gives an empty array, and an empty name is kept.
  EXPECT_EQ(tool_debug_summary(std::nullopt), Json::array());
  EXPECT_EQ(dump_json(tool_debug_summary(std::vector<ChatCompletionTool>{tool("a", "d"), tool("")})),
            R"([{"type": "function", "name": "a"}, {"type": "function", "name": ""}])");
}

}  // namespace
}  // namespace tavllm::promptcraft
