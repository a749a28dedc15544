// Every rule of the grammar nested or chained deep (tests/data/jinja/
// nesting.json, from scripts/jinja_nesting_expected.py): 100,000 deep or
// long, and as deep or long as Python's Jinja2 still renders. Where Jinja2
// renders, the engine renders the same text (no bound is lower than
// Jinja2's); where Jinja2 fails, the engine fails with a template error
// (where Jinja2 runs out of stack, one naming the nesting or recursion
// limit), never a crash. The sanitizer build runs the same table.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/files.h"
#include "core/json.h"
#include "promptcraft/chat_template.h"
#include "promptcraft/jinja/depth.h"
#include "promptcraft/jinja/errors.h"
#include "promptcraft/jinja/template.h"
#include "support/sha256.h"

namespace tavllm::jinja {
namespace {

std::string repeat_text(const std::string& s, int64_t n) {
  std::string out;
  out.reserve(s.size() * static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) out += s;
  return out;
}

bool names_a_depth_limit(const std::string& message) {
  return message.find("template nested too deeply: more than 1000 levels") != std::string::npos ||
         message.find("maximum recursion depth exceeded") != std::string::npos;
}

const Json& nesting_fixture() {
  static const Json* const data = new Json(parse_json(
      fs::read_file(std::filesystem::path(TAVLLM_TEST_DATA_DIR) / "jinja" / "nesting.json")));
  return *data;
}

// The forms of the fixture, in its order (each has a row or two: sizes).
std::vector<std::string> nesting_forms() {
  std::vector<std::string> names;
  for (const Json& row : nesting_fixture().at("rows")) {
    const std::string name = row.at("name").get<std::string>();
    if (names.empty() || names.back() != name) names.push_back(name);
  }
  return names;
}

class JinjaNesting : public ::testing::TestWithParam<std::string> {};

TEST_P(JinjaNesting, RendersAsJinja2OrFailsCleanly) {
  int rows = 0;
  for (const Json& row : nesting_fixture().at("rows")) {
    if (row.at("name") != GetParam()) continue;
    ++rows;
    const int64_t n = row.at("n").get<int64_t>();
    SCOPED_TRACE(GetParam() + " x " + std::to_string(n));
    const std::string source = row.at("head").get<std::string>() +
                               repeat_text(row.at("open").get<std::string>(), n) +
                               row.at("middle").get<std::string>() +
                               repeat_text(row.at("close").get<std::string>(), n) + row.at("tail").get<std::string>();
    std::string text;
    std::string kind;
    std::string message;
    try {
      text = Template::compile(source)->render(Json::object());
    } catch (const Error& e) {
      kind = e.kind();
      message = e.what();
    }
    EXPECT_EQ(RenderDepth::used(), 0u);
    if (!row.contains("error")) {
      ASSERT_EQ(kind, "") << message;
      EXPECT_EQ(text.size(), row.at("length").get<size_t>()) << text.substr(0, 80);
      EXPECT_EQ(testing::sha256_hex(text), row.at("sha256").get<std::string>()) << text.substr(0, 80);
    } else if (row.at("error") == "RecursionError") {
      EXPECT_TRUE(kind == "TemplateSyntaxError" || kind == "TemplateRuntimeError") << kind << ": " << message;
      EXPECT_TRUE(names_a_depth_limit(message)) << message;
    } else if (row.at("error") == "MemoryError") {
      // Python's compiler gave up on the code Jinja2 made (100,000 elif
      // branches); the engine keeps such chains flat and may render them.
      EXPECT_TRUE(kind.empty() || names_a_depth_limit(message)) << kind << ": " << message;
    } else {
      EXPECT_EQ(kind, row.at("error").get<std::string>()) << message;
    }
  }
  EXPECT_GT(rows, 0);
}

// Test names: the form's position and its name, operators spelled out.
std::string nesting_form_test_name(const ::testing::TestParamInfo<std::string>& info) {
  static const std::pair<char, const char*> kSpelled[] = {{'+', "plus"}, {'-', "minus"}, {'*', "star"},
                                                          {'/', "slash"}, {'%', "percent"}, {'~', "tilde"},
                                                          {'<', "less"},  {'=', "equal"}};
  std::string name = (info.index < 10 ? "0" : "") + std::to_string(info.index) + "_";
  for (const char c : info.param) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      name += c;
      continue;
    }
    const char* spelled = "_";
    for (const auto& [op, word] : kSpelled) {
      if (c == op) spelled = word;
    }
    name += spelled;
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(EveryRuleDeepOrLong, JinjaNesting, ::testing::ValuesIn(nesting_forms()), nesting_form_test_name);

// The limit counts how deep the tree is, however the text builds it: the
// links of chains in nested parentheses add up (each parenthesis here holds
// ten + links), as do the statements around an expression and what a macro
// call holds.
TEST(JinjaNestingLimit, CountsTheDepthOfTheTree) {
  auto outcome = [](const std::string& source) {
    try {
      return Template::compile(source)->render(Json::object());
    } catch (const Error& e) {
      return std::string(e.kind()) + ": " + e.what();
    }
  };
  const std::string too_deep = "TemplateSyntaxError: template nested too deeply: more than 1000 levels (line 1)";
  const std::string ten_links = " + 1 + 1 + 1 + 1 + 1 + 1 + 1 + 1 + 1 + 1)";
  EXPECT_EQ(outcome("{{ " + repeat_text("(", 99) + "1" + repeat_text(ten_links, 99) + " }}"), "991");
  EXPECT_EQ(outcome("{{ " + repeat_text("(", 200) + "1" + repeat_text(ten_links, 200) + " }}"), too_deep);
  // A print statement holds a level beside its expression's 999.
  EXPECT_EQ(outcome("{{ 1" + repeat_text(" + 1", 998) + " }}"), "999");
  EXPECT_EQ(outcome("{{ 1" + repeat_text(" + 1", 999) + " }}"), too_deep);
  EXPECT_EQ(outcome("{% if 1 %}{{ 1" + repeat_text(" + 1", 998) + " }}{% endif %}"), too_deep);
  // A call holds two levels beside the nesting of the macro's body, on top
  // of what its caller holds (the template's body: three, for {{ m() }}).
  const std::string macro = "{% macro m() %}{{ 1";
  EXPECT_EQ(outcome(macro + repeat_text(" + 1", 993) + " }}{% endmacro %}{{ m() }}"), "994");
  EXPECT_EQ(outcome(macro + repeat_text(" + 1", 994) + " }}{% endmacro %}{{ m() }}"),
            "TemplateRuntimeError: maximum recursion depth exceeded (line 1)");
  // No call could run a body that deep.
  EXPECT_EQ(outcome(macro + repeat_text(" + 1", 997) + " }}{% endmacro %}"), too_deep);
}

// A model's chat template that chains conditional expressions without else
// 30,000 links long: the compile pass once recursed a level per link and
// overflowed the stack.
TEST(JinjaNestingLimit, AChainedConditionalTemplateIsASyntaxErrorNamingIt) {
  const std::string source = "{{ 1" + repeat_text(" if 1", 30000) + " }}";
  try {
    promptcraft::render_chat_template(source, Json::array({Json{{"role", "user"}, {"content", "hi"}}}), {});
    ADD_FAILURE() << "rendered";
  } catch (const TemplateSyntaxError& e) {
    EXPECT_STREQ(e.what(), "template nested too deeply: more than 1000 levels (line 1)");
  }
}

}  // namespace
}  // namespace tavllm::jinja
