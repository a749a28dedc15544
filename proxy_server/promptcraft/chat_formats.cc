/*
 * Supplies the built-in prompt framing of each known model family: a system block, a prompt prefix
 * and a prompt postfix. A model type string is lower-cased and matched to a family.
 * builtin_template and build_system_prompt both switch on that family and draw on one shared set
 * of constant texts. Only the llama family's system block varies: it carries the date returned by
 * a caller-supplied function at the moment of each call.
 */
#include "promptcraft/chat_formats.h"

#include <array>
#include <cstdio>
#include <ctime>
#include <initializer_list>

#include "core/text.h"

namespace tavllm::promptcraft {
namespace {

// The texts each family was trained with; the number is the length in
// characters, which the static_asserts below hold them to.
constexpr std::string_view kQwenSystem = "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n";  // 58
constexpr std::string_view kImUserPrefix = "<|im_start|>user\n";  // 17
constexpr std::string_view kImAssistantPostfix = "<|im_end|>\n<|im_start|>assistant\n";  // 33
constexpr std::string_view kDeepSeekSystem = "<|begin_of_sentence|>";  // 21
constexpr std::string_view kDeepSeekPrefix = "<|User|>";  // 8
constexpr std::string_view kDeepSeekPostfix = "<|Assistant|>please don't include <think> tags in your answers\n";  // 63
constexpr std::string_view kGemmaSystem = "<bos>";  // 5
constexpr std::string_view kGemmaPrefix = "<start_of_turn>user\n";  // 20
constexpr std::string_view kGemmaPostfix = "<end_of_turn>\n<start_of_turn>model\n";  // 35
constexpr std::string_view kLlamaSystemHead = "<|begin_of_text|><|start_header_id|>system<|end_header_id|>\n\nCutting Knowledge Date: December 2023\nToday Date: ";  // 111
constexpr std::string_view kLlamaSystemTail = "\n\n<|eot_id|>";  // 12
constexpr std::string_view kLlamaPrefix = "<|start_header_id|>user<|end_header_id|>\n\n";  // 42
constexpr std::string_view kLlamaPostfix = "<|eot_id|><|start_header_id|>assistant<|end_header_id|>\n\n";  // 57
constexpr std::string_view kTinyLlamaSystem = "<|im_start|>system\nYou are a friendly chatbot.<|im_end|>\n";  // 57
constexpr std::string_view kPhi15Postfix = "\nAnswer:";  // 8
constexpr std::string_view kPhi2Prefix = "Instruct: ";  // 10
constexpr std::string_view kPhi2Postfix = "\nOutput:";  // 8
constexpr std::string_view kQwenNoThink = "\n/no_think";  // 10
constexpr std::string_view kImEnd = "<|im_end|>\n";  // 11
constexpr std::string_view kImStartSystem = "<|im_start|>system\n";  // 19

// Any edit to a text above fails the build until its trailing count and the matching assert change
// together, which keeps the listed lengths true.
static_assert(kQwenSystem.size() == 58 && kImUserPrefix.size() == 17 && kImAssistantPostfix.size() == 33);
static_assert(kDeepSeekSystem.size() == 21 && kDeepSeekPrefix.size() == 8 && kDeepSeekPostfix.size() == 63);
static_assert(kGemmaSystem.size() == 5 && kGemmaPrefix.size() == 20 && kGemmaPostfix.size() == 35);
static_assert(kLlamaSystemHead.size() == 111 && kLlamaSystemTail.size() == 12);
static_assert(kLlamaPrefix.size() == 42 && kLlamaPostfix.size() == 57);
static_assert(kTinyLlamaSystem.size() == 57);
static_assert(kPhi15Postfix.size() == 8 && kPhi2Prefix.size() == 10 && kPhi2Postfix.size() == 8);
static_assert(kImStartSystem.size() == 19 && kQwenNoThink.size() == 10 && kImEnd.size() == 11);

// kNone stands for every unrecognised type and sends both public functions to their fallback.
enum class Family { kNone, kQwen, kDeepSeek, kGemma, kLlama, kTinyLlama, kPhi15, kPhi2 };

Family family_of(std::string_view model_type) {
  // An empty type becomes "none", which matches no key and so yields kNone; lower-casing lets
  // "QWEN" match, but blanks are not trimmed, so " qwen" does not.
  const std::string key = model_type.empty() ? std::string("none") : text::to_lower(model_type);
  if (key == "qwen") return Family::kQwen;
  if (key == "deepseek") return Family::kDeepSeek;
  // Several gemma keys share one family and therefore one format.
  if (key == "gemma" || key == "gemma3" || key == "gemma4" || key == "gemma4-e2b") return Family::kGemma;
  if (key == "llama") return Family::kLlama;
  if (key == "tiny_llama") return Family::kTinyLlama;
  if (key == "phi_1_5") return Family::kPhi15;
  if (key == "phi_2") return Family::kPhi2;
  return Family::kNone;
}

// "DD Mon YYYY" (strftime's "%d %b %Y" in the C locale), independent of the
// process's locale.
std::string date_text(std::chrono::year_month_day date) {
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const unsigned month = static_cast<unsigned>(date.month());
  const char* month_name = month >= 1 && month <= 12 ? kMonths[month - 1] : "???";
  char buffer[32];
  // %02u pads a one-digit day with a zero and the table supplies English abbreviations, so day 5
  // of month 3 reads "05 Mar" then the year, whatever the locale; 32 bytes hold even a three-digit
  // day and an eleven-character year.
  std::snprintf(buffer, sizeof buffer, "%02u %s %d", static_cast<unsigned>(date.day()), month_name,
                static_cast<int>(date.year()));
  return buffer;
}

std::string llama_system_block(DateSource today) {
  std::string block(kLlamaSystemHead);
  // today() is called on each build, so a long-running process picks up a new date.
  block += date_text(today());
  block += kLlamaSystemTail;
  return block;
}

// Appends the pieces in order; an empty view adds nothing, which the optional no-think line below
// relies on.
std::string concat(std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (std::string_view piece : pieces) out += piece;
  return out;
}

}  // namespace

std::chrono::year_month_day local_today() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r fills a caller-owned struct, so concurrent calls share no static buffer; tm_year
  // counts from 1900 and tm_mon from 0, hence the offsets.
  localtime_r(&now, &local);
  return std::chrono::year_month_day{std::chrono::year{local.tm_year + 1900},
                                     std::chrono::month{static_cast<unsigned>(local.tm_mon + 1)},
                                     std::chrono::day{static_cast<unsigned>(local.tm_mday)}};
}

ChatFormat builtin_template(std::string_view model_type, DateSource today) {
  switch (family_of(model_type)) {
    case Family::kQwen:
      return {std::string(kQwenSystem), std::string(kImUserPrefix), std::string(kImAssistantPostfix)};
    case Family::kDeepSeek:
      return {std::string(kDeepSeekSystem), std::string(kDeepSeekPrefix), std::string(kDeepSeekPostfix)};
    case Family::kGemma:
      return {std::string(kGemmaSystem), std::string(kGemmaPrefix), std::string(kGemmaPostfix)};
    case Family::kLlama:
      return {llama_system_block(today), std::string(kLlamaPrefix), std::string(kLlamaPostfix)};
    case Family::kTinyLlama:
      return {std::string(kTinyLlamaSystem), std::string(kImUserPrefix), std::string(kImAssistantPostfix)};
    case Family::kPhi15:
      // The phi_1_5 key frames nothing before the prompt, only the postfix after it.
      return {"", "", std::string(kPhi15Postfix)};
    case Family::kPhi2:
      return {"", std::string(kPhi2Prefix), std::string(kPhi2Postfix)};
    case Family::kNone:
      break;
  }
  // kNone leaves the switch and gets three empty texts.
  return {};
}

std::string build_system_prompt(std::string_view model_type, std::string_view prompt, bool think, DateSource today) {
  switch (family_of(model_type)) {
    case Family::kQwen:
      // With think false the no-think line sits between the prompt and the end marker: prompt "Hi"
      // gives "<|im_start|>system\nHi\n/no_think<|im_end|>\n".
      return concat({kImStartSystem, prompt, think ? std::string_view() : kQwenNoThink, kImEnd});
    case Family::kDeepSeek:
      // The deepseek and llama branches return their fixed blocks and drop prompt entirely.
      return std::string(kDeepSeekSystem);
    case Family::kGemma:
      return concat({kGemmaSystem, prompt});
    case Family::kLlama:
      return llama_system_block(today);
    case Family::kTinyLlama:
      return concat({kImStartSystem, prompt, kImEnd});
    case Family::kPhi15:
    case Family::kPhi2:
    case Family::kNone:
      break;
  }
  // The phi_1_5 and phi_2 keys and unknown types get the prompt back unchanged, with no framing.
  return std::string(prompt);
}

}  // namespace tavllm::promptcraft
