// Built-in chat formats of the model families the system knows: the system
// block, prompt prefix and prompt postfix with which the NPU SDK frames a
// plain transcript when a model has no Jinja2 chat template.
//
// A model type selects its family after "" is read as "none" and the text is
// lower-cased (not trimmed); only exact keys match: "qwen", "deepseek",
// "gemma", "gemma3", "gemma4", "gemma4-e2b", "llama", "tiny_llama",
// "phi_1_5", "phi_2". Any other type (versioned keys such as "qwen2", keys
// with blanks) has no family.
//
// Both functions are pure apart from reading the local date (Llama only) and
// are thread-safe. Nothing is logged.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace tavllm::promptcraft {

struct ChatFormat {
  std::string system_block;
  std::string prompt_prefix;
  std::string prompt_postfix;
  bool operator==(const ChatFormat&) const = default;
};

// Source of the local calendar date, read at every call that needs it.
using DateSource = std::chrono::year_month_day (*)();

// Today's date in the process's local time zone.
std::chrono::year_month_day local_today();

// The family's built-in format; three empty texts for a type of no family.
// The Llama system block carries `today` as "DD Mon YYYY" with English month
// abbreviations, whatever the locale.
ChatFormat builtin_template(std::string_view model_type, DateSource today = local_today);

// The family's system block holding `prompt`:
//   Qwen:      "<|im_start|>system\n" + prompt + ("\n/no_think" unless think) + "<|im_end|>\n"
//   Gemma:     "<bos>" + prompt
//   TinyLlama: "<|im_start|>system\n" + prompt + "<|im_end|>\n"
//   DeepSeek, Llama: the fixed system block of builtin_template, without `prompt`
//   any other type: `prompt` unchanged.
// `think` is read only for Qwen.
std::string build_system_prompt(std::string_view model_type, std::string_view prompt, bool think = false,
                                DateSource today = local_today);

}  // namespace tavllm::promptcraft
