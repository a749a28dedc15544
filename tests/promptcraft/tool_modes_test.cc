/*
 * Checks two decisions drawn from a model configuration: whether tool calls pass through raw,
 * which is read from the metadata, and whether tools go only into the prompt. The second depends
 * on the model type or chat format, on the tool list and on the first decision. Each test runs a
 * table of cases through one function, and config_with builds each configuration from JSON text.
 */
#include "promptcraft/tool_modes.h"

#include <gtest/gtest.h>

#include "core/errors.h"

namespace tavllm::promptcraft {
namespace {

// A null metadata pointer gives an empty Json instead of a parse, so the function sees no metadata
// at all. The model_type default "none" matches no Gemma case.
ModelConfig config_with(const char* metadata, std::string model_type = "none", std::string chat_format = "") {
  ModelConfig config;
  config.metadata = metadata == nullptr ? Json() : parse_json(metadata);
  config.model_type = std::move(model_type);
  config.chat_format = std::move(chat_format);
  return config;
}

TEST(RawToolCallPassthrough, FirstBooleanDecides) {
  struct Case {
    const char* metadata;
    bool expected;
  };
  // Keys are tried in the order raw_tool_calls, tool_passthrough, tool_call_mode. In the fourth
  // case raw_tool_calls false wins over the later true settings. The string "true" does not count,
  // but 1 does. tool_call_mode is matched after trimming and without regard to case, so "
  // RAW_Text\n" and "PassThrough" both count. Null or numeric modes give false.
  const Case cases[] = {
      {nullptr, false},
      {"{}", false},
      {R"({"other": true})", false},
      {R"({"raw_tool_calls": false, "tool_passthrough": true, "tool_call_mode": "raw"})", false},
      {R"({"raw_tool_calls": true})", true},
      {R"({"raw_tool_calls": "true"})", false},
      {R"({"raw_tool_calls": 1, "tool_passthrough": true})", true},
      {R"({"raw_tool_calls": null, "tool_passthrough": false, "tool_call_mode": "raw"})", false},
      {R"({"tool_passthrough": true})", true},
      {R"({"tool_call_mode": " RAW_Text\n"})", true},
      {R"({"tool_call_mode": "raw"})", true},
      {R"({"tool_call_mode": "PassThrough"})", true},
      {R"({"tool_call_mode": "native"})", false},
      {R"({"tool_call_mode": null})", false},
      {R"({"tool_call_mode": 1})", false},
  };
  for (const Case& test : cases) {
    // A null char pointer cannot be streamed, so the trace shows the text null instead.
    SCOPED_TRACE(test.metadata == nullptr ? "null" : test.metadata);
    EXPECT_EQ(use_raw_tool_call_passthrough(config_with(test.metadata)), test.expected);
  }
}

TEST(PromptOnlyTools, GemmaFamilyWithToolsAndNoPassthrough) {
  const Json one_tool = parse_json(R"([{"type": "function", "function": {"name": "f"}}])");
  struct Case {
    const char* label;
    ModelConfig config;
    Json tools;
    bool expected;
  };
  // Model types Gemma3, gemma and gemma4-e2b count, but gemma2, gemma-3 and a leading blank do
  // not. chat_format counts only as Gemma in any case, not gemma3. Pass-through on, null tools or
  // an empty list each give false.
  const Case cases[] = {
      {"Gemma3", config_with("{}", "Gemma3"), one_tool, true},
      {"gemma4-e2b", config_with("{}", "gemma4-e2b"), one_tool, true},
      {"gemma2", config_with("{}", "gemma2"), one_tool, false},
      {"gemma-3", config_with("{}", "gemma-3"), one_tool, false},
      {"leading blank", config_with("{}", " gemma"), one_tool, false},
      {"chat format Gemma", config_with("{}", "qwen", "Gemma"), one_tool, true},
      {"chat format gemma3", config_with("{}", "qwen", "gemma3"), one_tool, false},
      {"pass-through on", config_with(R"({"tool_passthrough": true})", "gemma"), one_tool, false},
      {"no tools", config_with("{}", "gemma"), nullptr, false},
      {"empty tool list", config_with("{}", "gemma", "gemma"), Json::array(), false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.label);
    EXPECT_EQ(should_use_prompt_only_tools(test.config, test.tools), test.expected);
  }
  // A tools value that is neither null nor a list, here an object, throws TypeError instead of
  // giving false.
  EXPECT_THROW(should_use_prompt_only_tools(config_with("{}", "gemma"), Json::object()), TypeError);
}

}  // namespace
}  // namespace tavllm::promptcraft
