#include "promptcraft/chat_formats.h"

#include <gtest/gtest.h>

#include "core/text.h"

namespace tavllm::promptcraft {
namespace {

using namespace std::chrono;

year_month_day fifth_of_march() { return 2026y / March / 5d; }
year_month_day fourteenth_of_december() { return 2026y / December / 14d; }

constexpr const char* kLlamaSystemOnMarch5 =
    "<|begin_of_text|><|start_header_id|>system<|end_header_id|>\n\nCutting Knowledge Date: December 2023\n"
    "Today Date: 05 Mar 2026\n\n<|eot_id|>";

TEST(BuiltinTemplate, EveryFamilyWithItsExactTextsAndLengths) {
  struct Case {
    const char* model_type;
    ChatFormat expected;
    size_t lengths[3];
  };
  const ChatFormat qwen{"<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n", "<|im_start|>user\n",
                        "<|im_end|>\n<|im_start|>assistant\n"};
  const ChatFormat gemma{"<bos>", "<start_of_turn>user\n", "<end_of_turn>\n<start_of_turn>model\n"};
  const Case cases[] = {
      {"qwen", qwen, {58, 17, 33}},
      {"QWEN", qwen, {58, 17, 33}},
      {"QwEn", qwen, {58, 17, 33}},
      {"deepseek",
       {"<|begin_of_sentence|>", "<|User|>", "<|Assistant|>please don't include <think> tags in your answers\n"},
       {21, 8, 63}},
      {"gemma", gemma, {5, 20, 35}},
      {"gemma3", gemma, {5, 20, 35}},
      {"GEMMA3", gemma, {5, 20, 35}},
      {"gemma4", gemma, {5, 20, 35}},
      {"GEMMA4-E2B", gemma, {5, 20, 35}},
      {"llama",
       {kLlamaSystemOnMarch5, "<|start_header_id|>user<|end_header_id|>\n\n",
        "<|eot_id|><|start_header_id|>assistant<|end_header_id|>\n\n"},
       {123 + 11, 42, 57}},
      {"tiny_llama",
       {"<|im_start|>system\nYou are a friendly chatbot.<|im_end|>\n", "<|im_start|>user\n",
        "<|im_end|>\n<|im_start|>assistant\n"},
       {57, 17, 33}},
      {"phi_1_5", {"", "", "\nAnswer:"}, {0, 0, 8}},
      {"phi_2", {"", "Instruct: ", "\nOutput:"}, {0, 10, 8}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.model_type);
    const ChatFormat format = builtin_template(test.model_type, fifth_of_march);
    EXPECT_EQ(format, test.expected);
    EXPECT_EQ(text::length(format.system_block), test.lengths[0]);
    EXPECT_EQ(text::length(format.prompt_prefix), test.lengths[1]);
    EXPECT_EQ(text::length(format.prompt_postfix), test.lengths[2]);
  }
}

TEST(BuiltinTemplate, OnlyExactKeysSelectAFamily) {
  for (const char* model_type : {"", "none", "mistral", " qwen", "qwen ", "qwen2", "qwen2.5", "llama3", "gemma2",
                                 "gemma-3", "phi", "tinyllama"}) {
    SCOPED_TRACE(model_type);
    EXPECT_EQ(builtin_template(model_type), ChatFormat{});
  }
}

TEST(BuiltinTemplate, LlamaDateIsReadAtEveryCall) {
  const std::string march = builtin_template("llama", fifth_of_march).system_block;
  const std::string december = builtin_template("llama", fourteenth_of_december).system_block;
  EXPECT_TRUE(text::ends_with(march, "Today Date: 05 Mar 2026\n\n<|eot_id|>"));
  EXPECT_TRUE(text::ends_with(december, "Today Date: 14 Dec 2026\n\n<|eot_id|>"));
  // The real clock gives a date of the same shape: "DD Mon YYYY".
  const std::string now = builtin_template("llama").system_block;
  EXPECT_EQ(now.size(), march.size());
  EXPECT_EQ(now.substr(0, 111), march.substr(0, 111));
}

TEST(BuildSystemPrompt, FamilyBlocks) {
  struct Case {
    const char* model_type;
    const char* prompt;
    bool think;
    std::string expected;
  };
  const Case cases[] = {
      {"qwen", "P", false, "<|im_start|>system\nP\n/no_think<|im_end|>\n"},
      {"qwen", "P", true, "<|im_start|>system\nP<|im_end|>\n"},
      {"Qwen", "", false, "<|im_start|>system\n\n/no_think<|im_end|>\n"},
      {"deepseek", "P", false, "<|begin_of_sentence|>"},
      {"deepseek", "P", true, "<|begin_of_sentence|>"},
      {"GeMmA3", "", false, "<bos>"},
      {"gemma4-e2b", "P", false, "<bos>P"},
      {"llama", "P", false, kLlamaSystemOnMarch5},
      {"tiny_llama", "P", false, "<|im_start|>system\nP<|im_end|>\n"},
      {"tiny_llama", "P", true, "<|im_start|>system\nP<|im_end|>\n"},
      {"phi_2", "P", false, "P"},
      {"phi_1_5", "", false, ""},
      {"none", " P\n", true, " P\n"},
      {"", "P", false, "P"},
      {"qwen2", "P", false, "P"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(std::string(test.model_type) + (test.think ? " think" : ""));
    EXPECT_EQ(build_system_prompt(test.model_type, test.prompt, test.think, fifth_of_march), test.expected);
  }
  EXPECT_EQ(text::length("<|im_start|>system\n"), 19u);
  EXPECT_EQ(text::length("\n/no_think"), 10u);
  EXPECT_EQ(text::length("<|im_end|>\n"), 11u);
}

TEST(BuildSystemPrompt, LlamaEqualsBuiltinBlockAtTheSameMoment) {
  EXPECT_EQ(build_system_prompt("llama", "ignored", false, fourteenth_of_december),
            builtin_template("llama", fourteenth_of_december).system_block);
}

}  // namespace
}  // namespace tavllm::promptcraft
