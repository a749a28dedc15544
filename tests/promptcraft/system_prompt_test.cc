/*
 * Checks merge_system_prompt, which appends the tool instruction built from a tools list to a base
 * prompt with one line feed between them, and refuses tools that are not a list.
 */
#include "promptcraft/system_prompt.h"

#include <gtest/gtest.h>

#include "core/errors.h"
#include "promptcraft/tool_instruction.h"

namespace tavllm::promptcraft {
namespace {

TEST(MergeSystemPrompt, JoinsBaseAndInstructionWithOneLineFeed) {
  const Json tools = parse_json(R"([{"type": "function", "function": {"name": "read_file"}}])");
  // The expected instruction comes from build_tool_instruction itself, so these cases test only
  // the joining, not the instruction's wording.
  const std::string instruction = build_tool_instruction(tools, nullptr);
  ASSERT_FALSE(instruction.empty());
  struct Case {
    std::string base;
    Json tools;
    std::string expected;
  };
  // With null or an empty list of tools the base comes back alone; an empty base gets the
  // instruction with no leading line feed.
  const Case cases[] = {
      {.base = "B", .tools = nullptr, .expected = "B"},
      {.base = "B", .tools = Json::array(), .expected = "B"},
      {.base = "", .tools = nullptr, .expected = ""},
      {.base = "", .tools = tools, .expected = instruction},
      {.base = "B", .tools = tools, .expected = "B\n" + instruction},
      // Nothing is trimmed: a base ending in a line feed leaves an empty line.
      {.base = " B\n", .tools = tools, .expected = " B\n\n" + instruction},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.base + "|" + dump_json(test.tools));
    EXPECT_EQ(merge_system_prompt(test.base, test.tools, nullptr), test.expected);
  }
}

TEST(MergeSystemPrompt, RefusesToolsThatAreNotAList) {
  try {
    merge_system_prompt("B", Json{{"type", "function"}}, nullptr);
    FAIL();
  } catch (const TypeError& e) {
    // The message uses Python's wording for argument type errors and calls a JSON object a dict.
    EXPECT_STREQ(e.what(), "Argument 'tools' has incorrect type (expected list, got dict)");
  }
}

}  // namespace
}  // namespace tavllm::promptcraft
