/*
 * Tests build_tool_instruction and parameter_summary. build_tool_instruction returns "" for null
 * or empty tools. Otherwise it emits a fixed head, a three-line entry for each tool that has a
 * function object, a fixed tail, an optional tool_choice line and a closing line. The instruction
 * helper rebuilds that frame so that cases compare whole strings. parameter_summary reduces a
 * schema to its property names and required list, or dumps the whole map.
 */
#include "promptcraft/tool_instruction.h"

#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/text.h"

namespace tavllm::promptcraft {
namespace {

// The fixed lines, as the models were prompted with them.
constexpr const char* kHead =
    "You have access to tools through the proxy.\n"
    "Never say you do not have tools, cannot access tools, or cannot browse/search when relevant tools are listed "
    "below.\n"
    "Available tools:";
// The tail includes the literal tool_call format that the model is told to emit.
constexpr const char* kTail =
    "When a request needs current information, web access, file access, running commands, editing files, or any "
    "external action, call a tool instead of answering from memory.\n"
    "If tool_choice is auto, decide whether a tool is needed. If needed, output only this exact format with no extra "
    "text:\n"
    R"(<tool_call>{"name":"tool_name","arguments":{}}</tool_call>)"
    "\n"
    "Do not add markdown fences, explanations, or surrounding prose when calling a tool.";
constexpr const char* kLast = "If no tool is needed, answer normally.";

// The tool lines and the choice line each get a leading newline only when non-empty, so absent
// parts leave no blank line.
std::string instruction(const std::string& tool_lines, const std::string& choice_line = "") {
  std::string out = kHead;
  out += tool_lines.empty() ? "" : "\n" + tool_lines;
  out += "\n";
  out += kTail;
  out += choice_line.empty() ? "" : "\n" + choice_line;
  out += "\n";
  out += kLast;
  return out;
}

// The non-ASCII description checks that text passes through unescaped.
const Json kReadFile = parse_json(R"([{"type": "function", "function": {"name": "read_file",
  "description": "Liest eine Datei \u00fcber den Pfad",
  "parameters": {"type": "object", "properties": {"path": {"type": "string"}, "content": {"type": "string"}},
                 "required": ["path"]}}}])");

TEST(BuildToolInstruction, ExactText) {
  // Null tools and an empty list both give "" whatever the tool_choice.
  EXPECT_EQ(build_tool_instruction(nullptr, nullptr), "");
  EXPECT_EQ(build_tool_instruction(Json::array(), "required"), "");
  // "auto" adds no choice line. Parameters are summarised as property names in schema order plus
  // the required list.
  EXPECT_EQ(build_tool_instruction(kReadFile, "auto"),
            instruction("- name: read_file\n"
                        "  description: Liest eine Datei \u00fcber den Pfad\n"
                        R"(  parameters: {"properties": ["path", "content"], "required": ["path"]})"));
  // Missing description and parameters keep their labels.
  EXPECT_EQ(build_tool_instruction(parse_json(R"([{"function": {"name": "ping"}}])"), nullptr),
            instruction("- name: ping\n  description: \n  parameters: {}"));
  // Tools without a function entry are skipped; the frame stays.
  EXPECT_EQ(build_tool_instruction(parse_json(R"([{"type": "function"}, {"function": null}, {"function": {}}])"), nullptr),
            instruction(""));
}

TEST(BuildToolInstruction, FixedLinesHaveTheirLengths) {
  // [{}] has no function entry, so only the frame remains: 3 head lines, 4 tail lines and the last
  // line.
  const std::string text = build_tool_instruction(parse_json(R"([{}])"), nullptr);
  // This pins the wording of each fixed line; for example, the first head line has 43 characters
  // and "Available tools:" has 16.
  const std::vector<size_t> lengths{43, 115, 16, 169, 117, 58, 83, 38};
  const auto lines = text::split(text, "\n");
  ASSERT_EQ(lines.size(), lengths.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_EQ(text::length(lines[i]), lengths[i]);
  }
}

TEST(BuildToolInstruction, ToolChoiceLine) {
  struct Case {
    Json choice;
    std::string line;
  };
  // Only null and exact "auto" omit the line. Strings are printed raw after "tool_choice: ", so "
  // auto" gives two spaces. Objects are printed with single quotes.
  const Case cases[] = {
      {nullptr, ""},
      {"auto", ""},
      {"Auto", "tool_choice: Auto"},
      {"none", "tool_choice: none"},
      {"required", "tool_choice: required"},
      {" auto", "tool_choice:  auto"},
      {parse_json(R"({"type": "function", "function": {"name": "read_file"}})"),
       "tool_choice: {'type': 'function', 'function': {'name': 'read_file'}}"},
  };
  const std::string tool_lines = "- name: ping\n  description: \n  parameters: {}";
  for (const Case& test : cases) {
    SCOPED_TRACE(dump_json(test.choice));
    EXPECT_EQ(build_tool_instruction(parse_json(R"([{"function": {"name": "ping"}}])"), test.choice),
              instruction(tool_lines, test.line));
  }
}

TEST(BuildToolInstruction, RefusesToolsThatAreNotAList) {
  // A bare string is not a list, and a list holding a number is not a list of tool objects; both
  // throw TypeError.
  EXPECT_THROW(build_tool_instruction(Json("read_file"), nullptr), TypeError);
  EXPECT_THROW(build_tool_instruction(Json::array({1}), nullptr), TypeError);
}

TEST(ParameterSummary, Readings) {
  struct Case {
    Json parameters;
    const char* expected;
  };
  // Null, non-object and empty-object parameters give "{}". If properties is an object or required
  // is present, only those are summarised, with required entries turned into strings (1 becomes
  // "1") and property order kept. An object with neither, including one whose properties is a
  // list, is dumped whole.
  const Case cases[] = {
      {nullptr, "{}"},
      {"object", "{}"},
      {Json::object(), "{}"},
      {parse_json(R"({"type": "object"})"), R"({"type": "object"})"},
      {parse_json(R"({"type": "object", "properties": {}})"), R"({"properties": []})"},
      {parse_json(R"({"type": "object", "required": [1, "b"]})"), R"({"required": ["1", "b"]})"},
      {parse_json(R"({"properties": {"z": {}, "a": {}}, "required": ["z"]})"), R"({"properties": ["z", "a"], "required": ["z"]})"},
      // Neither entry of its kind: the whole map, keys sorted at every level,
      // non-ASCII unescaped.
      {parse_json(R"({"type": "object", "properties": [], "description": {"y": "\u00e9", "b": "\"q\""}})"),
       R"({"description": {"b": "\"q\"", "y": "é"}, "properties": [], "type": "object"})"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.expected);
    EXPECT_EQ(parameter_summary(test.parameters), test.expected);
  }
}

}  // namespace
}  // namespace tavllm::promptcraft
