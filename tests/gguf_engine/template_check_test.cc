// The check of a GGUF's chat template before llama.cpp's Jinja engine takes
// it: every rule of the grammar nested or chained 100,000 deep in a GGUF's
// template fails the load cleanly, naming the model and the reason; as deep
// as the check admits, llama.cpp loads the model and answers a chat; every
// real template passes.
#include "gguf_engine/template_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/heap_tally.h"
#include "core/json.h"
#include "gguf_engine/llama_engine.h"
#include "gguf_engine/runtime.h"
#include "promptcraft/jinja/budget.h"
#include "support/deep_templates.h"
#include "support/temp_dir.h"
#include "support/test_gguf.h"

namespace tavllm::gguf {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

using testing::repeat_text;
using Rule = testing::TemplateRule;
constexpr const char* kMessages = testing::kTemplateMessages;
constexpr const auto& kRules = testing::kTemplateRules;

// The largest n whose text the check admits (it admits 0 and refuses
// 100,000 for every rule).
int deepest_admitted(const Rule& rule) {
  int fit = 0;
  int past = 100000;
  while (past - fit > 1) {
    const int mid = fit + (past - fit) / 2;
    (chat_template_fault(rule.text(mid), "<s>", "</s>") ? past : fit) = mid;
  }
  return fit;
}

std::string make_model(const testing::TempDir& dir, const std::string& name, const Json& spec) {
  return testing::make_test_gguf(spec, dir.path(), name).string();
}

Json template_model(const std::string& default_text, const std::string& tool_use_text = "") {
  Json spec = {{"script", Json::array({{{"text", "Scripted answer"}}})}, {"chat_template_text", default_text}};
  if (!tool_use_text.empty()) spec["tool_use_template_text"] = tool_use_text;
  return spec;
}

LoadOptions load_options(const std::string& path) {
  LoadOptions o;
  o.model_path = path;
  o.n_ctx = 2048;
  o.n_threads = 1;
  return o;
}

Json chat_request() {
  return {{"messages", Json::array({{{"role", "user"}, {"content", "Hi"}}})},
          {"temperature", 0.0},
          {"max_tokens", 8},
          {"stream", false}};
}

// The message of the load's chat-template failure ("" when it loads).
std::string load_failure(const std::string& path) {
  try {
    load_llama_engine(load_options(path));
  } catch (const ChatTemplateError& e) {
    return e.what();
  }
  return "";
}

class TemplateCheck : public ::testing::TestWithParam<Rule> {};

TEST_P(TemplateCheck, HundredThousandDeepFailsTheLoad) {
  const Rule& rule = GetParam();
  testing::TempDir dir("template_check");
  const std::string path = make_model(dir, "deep", template_model(rule.text(100000)));
  const std::string message = load_failure(path);
  EXPECT_THAT(message, StartsWith("The chat template of " + path + " cannot be used: template nested too deeply: "
                                  "more than 1000 levels (line 1)"));
}

TEST_P(TemplateCheck, AsDeepAsAdmittedLlamaCppLoadsAndAnswers) {
  const Rule& rule = GetParam();
  const int n = deepest_admitted(rule);
  // Far beyond what real templates nest (a few dozen levels).
  EXPECT_GE(n, 90);
  if (rule.llama == Rule::kUnparsed) return;
  testing::TempDir dir("template_check");
  const std::string path = make_model(dir, "admitted", template_model(rule.text(n)));
  SCOPED_TRACE(std::string(rule.name) + " x " + std::to_string(n));
  auto engine = load_llama_engine(load_options(path));
  const Json response = engine->create_chat_completion(chat_request(), false);
  EXPECT_EQ(response.at("choices").at(0).at("message").at("content"), "Scripted answer");
}

std::string rule_name(const ::testing::TestParamInfo<Rule>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(EveryRule, TemplateCheck, ::testing::ValuesIn(kRules), rule_name);

// Recursion the render drives: a macro calling itself without end (or a
// recursive loop) is refused; a recursion as deep as the render admits
// loads and answers.
TEST(TemplateCheckRecursion, EndlessRecursionFailsTheLoad) {
  testing::TempDir dir("template_check");
  for (const char* text : {
           "{% macro f(n) %}{{ f(n + 1) }}{% endmacro %}{{ f(0) }}",
           "{% macro f(n) %}{% for m in messages %}{{ f(n + 1) }}{% endfor %}{% endmacro %}{{ f(0) }}",
           "{% macro f() %}{% call f() %}x{% endcall %}{% endmacro %}{{ f() }}",
           "{% for x in [1] recursive %}{{ loop([1]) }}{% endfor %}",
           "{% generation %}{% macro f(n) %}{{ f(n + 1) }}{% endmacro %}{{ f(0) }}{% endgeneration %}",
       }) {
    SCOPED_TRACE(text);
    const std::string path = make_model(dir, "recursive", template_model(std::string(text) + kMessages));
    EXPECT_THAT(load_failure(path), StartsWith("The chat template of " + path + " cannot be used: it recurses too "
                                               "deeply: maximum recursion depth exceeded (line 1)"));
  }
}

TEST(TemplateCheckRecursion, AsDeepAsAdmittedLlamaCppLoadsAndAnswers) {
  auto text = [](int n) {
    return "{% macro f(n) %}{% if n > 0 %}{{ f(n - 1) }}{% endif %}{% endmacro %}{{ f(" + std::to_string(n) +
           ") }}" + kMessages;
  };
  int fit = 0;
  int past = 100000;
  while (past - fit > 1) {
    const int mid = fit + (past - fit) / 2;
    (chat_template_fault(text(mid), "", "") ? past : fit) = mid;
  }
  EXPECT_GE(fit, 100);
  testing::TempDir dir("template_check");
  const std::string path = make_model(dir, "recursive", template_model(text(fit)));
  auto engine = load_llama_engine(load_options(path));
  EXPECT_EQ(engine->create_chat_completion(chat_request(), false).at("choices").at(0).at("message").at("content"),
            "Scripted answer");
}

// Text the check cannot compile at all, even with llama.cpp's own tags,
// is refused: the rest of it could nest without bound. Render errors other
// than the depth's do not refuse a template.
TEST(TemplateCheckText, WhatIsRefusedAndWhatIsNot) {
  struct Case {
    const char* text;
    const char* reason;  // nullptr: admitted
  };
  const Case cases[] = {
      {"{{ x is defined is defined }}", "its nesting cannot be checked: You cannot chain multiple tests with is"},
      {"{{ [1 2] }}", "its nesting cannot be checked: "},
      {"{% if x %}", "its nesting cannot be checked: Unexpected end of template"},
      {"{{ raise_exception('no') }}", nullptr},
      {"{{ strftime_now('%Y') }}", nullptr},
      {"{{ 1 + 'a' }}", nullptr},
      {"{{ x|no_such_filter }}", nullptr},
      {"{% for i in range(100000000) %}{{ i }}{% endfor %}", nullptr},
      {"{{ bos_token }}{% for m in messages %}{% break %}{% endfor %}{{ eos_token }}", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto fault = chat_template_fault(c.text, "<s>", "</s>");
    if (!c.reason) {
      EXPECT_EQ(fault, std::nullopt) << *fault;
    } else {
      ASSERT_TRUE(fault);
      EXPECT_THAT(*fault, StartsWith(c.reason));
    }
  }
  EXPECT_THROW(check_chat_template("m.gguf", "{{ 1 }}{% endif %}", "", ""), ChatTemplateError);
  try {
    check_chat_template("models/m.gguf", "{{ " + repeat_text("(", 300) + "1" + repeat_text(")", 300) + " }}",
                        "", "");
    ADD_FAILURE();
  } catch (const ChatTemplateError& e) {
    EXPECT_THAT(e.what(), StartsWith("The chat template of models/m.gguf cannot be used: template nested too "
                                     "deeply: more than 1000 levels (line 1)"));
  }
}

// The check's render stands under the memory backstop of the project's
// engine (here lowered to 4 MiB; by default four times its byte budget and
// 64 MiB): a template that keeps more ends there, and the check admits it as
// it admits any other render failure but the depth's; what it held stays
// near the backstop. (This program counts its allocations, as the server
// does.)
TEST(TemplateCheckText, TheMemoryBackstopEndsTheChecksRender) {
  ASSERT_TRUE(heap::Tally::counting());
  constexpr int64_t kBackstop = int64_t{4} << 20;
  // A list of 300,000 items: 14 MB, within the byte budget.
  const std::string text =
      "{% set l = [] %}{% for j in range(300) %}{% for i in range(1000) %}{% set _ = l.append(i) %}{% endfor %}"
      "{% endfor %}{{ l|length }}{% for m in messages %}{{ m.content }}{% endfor %}";
  for (const int64_t backstop : {kBackstop, int64_t{0}}) {
    SCOPED_TRACE(backstop);
    jinja::RenderBudget::limit_thread(0, 0, backstop);
    const heap::Tally heap(INT64_MAX, nullptr);
    EXPECT_EQ(chat_template_fault(text, "<s>", "</s>"), std::nullopt);
    jinja::RenderBudget::limit_thread(0, 0);
    if (backstop != 0) {
      EXPECT_LT(heap.peak(), 3 * kBackstop);
    } else {
      EXPECT_GT(heap.peak(), 3 * kBackstop);  // the render whole
    }
  }
}

// The real templates of llama.cpp's tree all pass, with break, continue and
// generation tags among them.
TEST(TemplateCheckText, RealTemplatesPass) {
  int templates = 0;
  for (const auto& entry : std::filesystem::directory_iterator(std::string(TAVLLM_LLAMA_CPP_DIR) + "/models/templates")) {
    if (entry.path().extension() != ".jinja") continue;
    ++templates;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    EXPECT_EQ(chat_template_fault(text.str(), "<s>", "</s>"), std::nullopt) << entry.path();
  }
  EXPECT_EQ(templates, 68);
}

// The tool-use template is checked as well; a format name given instead of
// the GGUF's templates leaves them unread, so they are not checked.
TEST(TemplateCheckLoad, ToolUseTemplateAndFormatNames) {
  testing::TempDir dir("template_check");
  const std::string deep = "{{ " + repeat_text("(", 100000) + "1" + repeat_text(")", 100000) + " }}";
  const std::string path = make_model(dir, "tool_use", template_model(kMessages, deep + kMessages));
  EXPECT_THAT(load_failure(path), HasSubstr(path + " cannot be used: template nested too deeply"));
  LoadOptions named = load_options(path);
  named.chat_format = "chatml";
  auto engine = load_llama_engine(named);
  EXPECT_EQ(engine->create_chat_completion(chat_request(), false).at("choices").at(0).at("message").at("content"),
            "Scripted answer");
}

// Through the runtime: every request to a model whose template is refused,
// by the check or by llama.cpp's probes at load, fails with the reason; the
// failed load is kept, not tried again, until the file changes.
TEST(TemplateCheckLoad, EveryRequestFailsWithTheReasonUntilTheFileChanges) {
  const struct {
    const char* name;
    std::string text;
    std::string reason;  // in the message, after "cannot be used: "
  } cases[] = {
      {"refused by the check", std::string("{% macro f(n) %}{{ f(n + 1) }}{% endmacro %}{{ f(0) }}"),
       "it recurses too deeply"},
      {"refused by llama.cpp's probes", std::string("{{ 5 is divisibleby(0) }}") + kMessages,
       "integer division or modulo by zero"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir("template_check");
    const std::string path = make_model(dir, "refused", template_model(c.text));
    auto config = std::make_shared<ModelConfig>();
    config->model_path = path;
    config->context_size = 1024;
    config->threads = 1;
    int loads = 0;
    LlamaCppModelRuntime runtime(config, [&](const LoadOptions& options) {
      ++loads;
      return load_llama_engine(options);
    });
    const auto expect_failure = [&] {
      std::vector<ChatMessage> messages = {ChatMessage{.role = "user", .content = std::string("Hi")}};
      try {
        runtime.run(messages, std::nullopt, {});
        ADD_FAILURE() << "answered";
      } catch (const ChatTemplateError& e) {
        EXPECT_THAT(e.what(), StartsWith("The chat template of " + path + " cannot be used: "));
        EXPECT_THAT(e.what(), HasSubstr(c.reason));
      }
      EXPECT_EQ(runtime.client, nullptr);
    };
    expect_failure();
    expect_failure();
    EXPECT_EQ(loads, 1);
    std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + std::chrono::seconds(1));
    expect_failure();
    EXPECT_EQ(loads, 2);
  }
}

}  // namespace
}  // namespace tavllm::gguf
