// render_chat_template of real chat templates with fuzzed messages and
// options. Input: one byte choosing the template (data/templates, in name
// order), then JSON: a list of messages, or an object with "messages" and any
// of "tools", "add_generation_prompt", "bos_token", "eos_token", "extra".
// Failures are tavllm::Error kinds only, rendering is deterministic (the same
// text, or the same error, every time), and the caller's values are left
// unchanged.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/json.h"
#include "promptcraft/chat_template.h"
#include "promptcraft/jinja/budget.h"
#include "support/fuzz_support.h"

using namespace tavllm;

namespace {

// Far above any real chat template's render (some 31,000 steps and 200 KB).
constexpr int64_t kFuzzMaxSteps = 1'000'000;
constexpr uint64_t kFuzzMaxBytes = uint64_t{16} << 20;

const std::vector<std::string>& templates() {
  static const std::vector<std::string>* const kTemplates = [] {
    std::vector<std::filesystem::path> paths;
    for (const auto& entry : std::filesystem::directory_iterator(fuzz::data_path("templates"))) {
      if (entry.path().extension() == ".jinja") paths.push_back(entry.path());
    }
    std::sort(paths.begin(), paths.end());
    auto* texts = new std::vector<std::string>;
    for (const auto& path : paths) texts->push_back(fs::read_file(path));
    if (texts->empty()) fuzz::fail("no templates in data/templates");
    return texts;
  }();
  return *kTemplates;
}

// The rendered text, or the error as "<kind>: <message>".
std::string render(std::string_view source, const Json& messages,
                   const promptcraft::RenderChatTemplateOptions& options) {
  try {
    return "ok: " + promptcraft::render_chat_template(source, messages, options);
  } catch (const Error& e) {
    return std::string(e.kind()) + ": " + e.what();
  } catch (...) {
    fuzz::fail_on_foreign_exception();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_logs();
  // Instrumented builds run a step a hundred times slower: a smaller budget
  // (a cap on the limits render_chat_template derives from the conversation)
  // stops runaway templates within the fuzzer's time limit.
  jinja::RenderBudget::limit_thread(kFuzzMaxSteps, kFuzzMaxBytes);
  (void)templates();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string& source = templates()[data[0] % templates().size()];
  const std::optional<Json> input = try_parse_json(fuzz::as_text(data + 1, size - 1));
  if (!input) return 0;

  Json messages = *input;
  promptcraft::RenderChatTemplateOptions options;
  if (input->is_object()) {
    messages = input->value("messages", Json());
    if (input->contains("tools")) options.tools = (*input)["tools"];
    if (const auto it = input->find("add_generation_prompt"); it != input->end() && it->is_boolean()) {
      options.add_generation_prompt = it->get<bool>();
    }
    if (input->contains("bos_token")) options.bos_token = (*input)["bos_token"];
    if (input->contains("eos_token")) options.eos_token = (*input)["eos_token"];
    if (input->contains("extra")) options.extra = (*input)["extra"];
  }
  const Json messages_before = messages;
  const Json extra_before = options.extra;

  const std::string first = render(source, messages, options);
  FUZZ_CHECK(render(source, messages, options) == first, dump_json(*input));
  FUZZ_CHECK(messages == messages_before && options.extra == extra_before, dump_json(*input));
  return 0;
}
