// Fixed-seed fuzzing: real chat templates with random edits must compile and
// render or fail with one of the system's errors, never crash or throw
// anything else.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "core/errors.h"
#include "core/json.h"
#include "promptcraft/chat_template.h"

namespace tavllm::promptcraft {
namespace {

std::string read_template(const std::string& name) {
  // A missing file leaves the stream failed and the text read empty, and the test treats an empty
  // text as templates absent.
  std::ifstream in(std::filesystem::path(TAVLLM_LLAMA_CPP_DIR) / "models" / "templates" / name);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Applies 1 to 4 edits. Each picks a position and a length of 1 to 12, then erases that span,
// inserts a copy of a span from elsewhere, or inserts one piece from the table. erase and substr
// clamp spans that run past the end. The empty check stops edits once erasing has emptied the
// text, because rng() % 0 would be undefined.
std::string mutate(std::string s, std::mt19937& rng) {
  // Fragments of template syntax: delimiters, brackets, quotes, operators, tag keywords and a
  // two-byte UTF-8 character.
  static const char* const kPieces[] = {"{%", "%}", "{{", "}}", "{#", "#}", "(", ")", "[", "]",
                                        "{", "}", "'", "\"", "-", "|", "endfor", "endif", "if ",
                                        "not ", "\\", "~", "**", "//", ".", ",", " is ", "loop",
                                        "raw", "endraw", "macro", "set ", "=", "0", "-1", "é"};
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < edits && !s.empty(); ++i) {
    const size_t pos = rng() % s.size();
    const size_t len = 1 + rng() % 12;
    switch (rng() % 3) {
      case 0: s.erase(pos, len); break;
      case 1: s.insert(pos, s.substr(rng() % s.size(), len)); break;
      default: s.insert(pos, kPieces[rng() % std::size(kPieces)]); break;
    }
  }
  return s;
}

TEST(JinjaFuzz, EditedTemplatesFailOnlyWithSystemErrors) {
  const Json messages = parse_json(R"([
    {"role": "system", "content": "sys"},
    {"role": "user", "content": "héllo 'x'"},
    {"role": "assistant", "content": "", "tool_calls": [{"type": "function",
      "function": {"name": "f", "arguments": {"a": 1}}}]},
    {"role": "tool", "content": "{\"r\": 2}"}])");
  RenderChatTemplateOptions options;
  options.tools = parse_json(R"([{"type": "function", "function": {"name": "f",
    "description": "d", "parameters": {"type": "object"}}}])");
  // A fixed seed applies the same edits on every run, so a failure can be reproduced from the
  // template name and edit index.
  std::mt19937 rng(20261214);
  int rendered = 0;
  for (const char* name : {"Qwen-Qwen2.5-7B-Instruct.jinja", "meta-llama-Llama-3.1-8B-Instruct.jinja",
                           "Qwen-Qwen3-0.6B.jinja", "google-gemma-2-2b-it.jinja"}) {
    const std::string base = read_template(name);
    // GTEST_SKIP ends the whole test here, including templates already tried.
    if (base.empty()) GTEST_SKIP() << "llama.cpp templates not available";
    for (int i = 0; i < 400; ++i) {
      const std::string text = mutate(base, rng);
      try {
        // The output is ignored; what counts is only that the render returns.
        render_chat_template(text, messages, options);
        ++rendered;
      } catch (const Error&) {
        // a syntax or rendering error is a fine outcome
      } catch (const std::exception& e) {
        // An exception derived from std::exception but not from Error is reported with the
        // template and edit index. Any other thrown type escapes and fails the test.
        ADD_FAILURE() << name << " #" << i << ": " << e.what();
      }
    }
  }
  // At least one edited template must still render, so the test cannot pass by every edit merely
  // breaking the syntax.
  EXPECT_GT(rendered, 0);
}

}  // namespace
}  // namespace tavllm::promptcraft
