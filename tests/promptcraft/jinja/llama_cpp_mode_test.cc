// Templates compiled for llama.cpp (CompileOptions::llama_cpp): the nesting
// bound counts the levels llama.cpp's engine nests, and its own tags
// compile; a normal compile is unchanged.
#include <gtest/gtest.h>

#include <string>

#include "core/errors.h"
#include "core/json.h"
#include "promptcraft/jinja/depth.h"
#include "promptcraft/jinja/errors.h"
#include "promptcraft/jinja/parser.h"
#include "promptcraft/jinja/template.h"
#include "support/deep_templates.h"

namespace tavllm::jinja {
namespace {

constexpr CompileOptions kLlama{.llama_cpp = true};

using testing::repeat_text;

struct Rule {
  const char* name;
  const char* head;
  const char* open;  // repeated n times
  const char* middle;
  const char* close;  // repeated n times
  const char* tail;
  // Levels each repetition adds to the count, in a normal compile and
  // compiled for llama.cpp.
  uint32_t normal;
  uint32_t llama;

  std::string text(int n) const {
    return std::string(head) + repeat_text(open, n) + middle + repeat_text(close, n) + tail;
  }
};

// Every rule of the grammar; those llama.cpp nests where the tree is flat
// count more when compiled for it.
const Rule kRules[] = {
    {"tilde", "{{ 1", " ~ 1", "", "", " }}", 0, 1},
    {"tilde mixed with plus", "{{ 1", " ~ 1 + 1", "", "", " }}", 1, 2},
    {"equal", "{{ 1", " == 1", "", "", " }}", 0, 1},
    {"less", "{{ 1", " < 1", "", "", " }}", 0, 1},
    {"in", "{{ 1", " in x", "", "", " }}", 0, 1},
    {"not in", "{{ 1", " not in x", "", "", " }}", 0, 1},
    {"elif", "{% if a %}", "{% elif a %}", "", "", "{% endif %}", 0, 1},
    {"elif with else", "{% if a %}", "{% elif a %}", "{% else %}x", "", "{% endif %}", 0, 1},
    {"call block", "{% macro m() %}{{ caller() }}{% endmacro %}", "{% call m() %}", "x", "{% endcall %}", "", 1,
     3},
    {"plus", "{{ 1", " + 1", "", "", " }}", 1, 1},
    {"minus", "{{ 1", " - 1", "", "", " }}", 1, 1},
    {"times", "{{ 1", " * 1", "", "", " }}", 1, 1},
    {"divide", "{{ 1", " / 1", "", "", " }}", 1, 1},
    {"floor divide", "{{ 1", " // 1", "", "", " }}", 1, 1},
    {"modulo", "{{ 1", " % 1", "", "", " }}", 1, 1},
    {"power", "{{ 1", " ** 1", "", "", " }}", 1, 1},
    {"and", "{{ 1", " and 1", "", "", " }}", 1, 1},
    {"or", "{{ 1", " or 1", "", "", " }}", 1, 1},
    {"not", "{{ ", "not ", "1", "", " }}", 1, 1},
    {"minus sign", "{{ ", "-", "1", "", " }}", 1, 1},
    {"ternary", "{{ ", "1 if a else ", "1", "", " }}", 1, 1},
    {"parentheses", "{{ ", "(", "1", ")", " }}", 4, 4},
    {"list", "{{ ", "[", "1", "]", " }}", 4, 4},
    {"dict", "{{ ", "{'a': ", "1", "}", " }}", 4, 4},
    {"call arguments", "{{ ", "f(", "1", ")", " }}", 4, 4},
    {"subscript", "{{ ", "x[", "0", "]", " }}", 4, 4},
    {"subscripts", "{{ x", "[0]", "", "", " }}", 1, 1},
    {"attributes", "{{ x", ".a", "", "", " }}", 1, 1},
    {"calls", "{{ f", "()", "", "", " }}", 1, 1},
    {"filters", "{{ x", "|upper", "", "", " }}", 1, 1},
    {"test arguments", "{{ ", "x is sameas(", "1", ")", " }}", 4, 4},
    {"if", "", "{% if a %}", "x", "{% endif %}", "", 1, 1},
    {"for", "", "{% for i in a %}", "x", "{% endfor %}", "", 2, 2},
    {"macro", "", "{% macro m() %}", "x", "{% endmacro %}", "", 1, 1},
    {"set block", "", "{% set x %}", "x", "{% endset %}", "", 1, 1},
    {"filter block", "", "{% filter upper %}", "x", "{% endfilter %}", "", 1, 1},
    {"with", "", "{% with %}", "x", "{% endwith %}", "", 1, 1},
};

TEST(JinjaLlamaCppMode, EachRuleCountsTheLevelsLlamaCppNests) {
  for (const Rule& rule : kRules) {
    SCOPED_TRACE(rule.name);
    const uint32_t normal = parse_template(rule.text(20)).levels - parse_template(rule.text(10)).levels;
    const uint32_t llama =
        parse_template(rule.text(20), kLlama).levels - parse_template(rule.text(10), kLlama).levels;
    EXPECT_EQ(normal, 10 * rule.normal);
    EXPECT_EQ(llama, 10 * rule.llama);
  }
}

// At the bound: the most repetitions that compile reach it within a
// repetition's levels, and one more is refused, in both modes (a rule
// without levels in a normal compile compiles at any length).
TEST(JinjaLlamaCppMode, TheBoundStopsEachRuleWhereItsCountReachesIt) {
  for (const Rule& rule : kRules) {
    for (const bool llama : {false, true}) {
      SCOPED_TRACE(std::string(rule.name) + (llama ? " compiled for llama.cpp" : ""));
      const CompileOptions options{.llama_cpp = llama};
      const uint32_t per = llama ? rule.llama : rule.normal;
      if (per == 0) {
        EXPECT_NO_THROW(parse_template(rule.text(5000), options));
        continue;
      }
      auto compiles = [&](int n) {
        try {
          parse_template(rule.text(n), options);
          return true;
        } catch (const TemplateSyntaxError&) {
          return false;
        }
      };
      int fit = 0;  // compiles; `past` does not
      int past = static_cast<int>(RenderDepth::kMaxLevels / per) + 1;
      ASSERT_FALSE(compiles(past));
      while (past - fit > 1) {
        const int mid = (fit + past) / 2;
        (compiles(mid) ? fit : past) = mid;
      }
      EXPECT_GT(parse_template(rule.text(fit), options).levels, RenderDepth::kMaxLevels - per);
      try {
        parse_template(rule.text(fit + 1), options);
      } catch (const TemplateSyntaxError& e) {
        EXPECT_NE(std::string(e.what()).find("template nested too deeply: more than 1000 levels (line 1)"),
                  std::string::npos)
            << e.what();
      }
    }
  }
}

// 100,000 repetitions of a rule that counts more for llama.cpp end in the
// nesting error, never a crash (nesting_test.cc has the others).
TEST(JinjaLlamaCppMode, DeepTextFailsCleanly) {
  for (const Rule& rule : kRules) {
    if (rule.llama == rule.normal) continue;
    SCOPED_TRACE(rule.name);
    EXPECT_THROW(parse_template(rule.text(100000), kLlama), TemplateSyntaxError);
  }
}

std::string render_for_llama(const std::string& source, const Json& variables = Json::object()) {
  return Template::compile(source, kLlama)->render(variables);
}

// The operators whose tree differs evaluate as llama.cpp nests them.
TEST(JinjaLlamaCppMode, ChainsEvaluateLeftToRight) {
  EXPECT_EQ(render_for_llama("{{ 1 + 2 ~ 3 }}"), "33");
  EXPECT_THROW(Template::compile("{{ 1 + 2 ~ 3 }}")->render(Json::object()), TypeError);
  EXPECT_EQ(render_for_llama("{{ 'a' ~ 1 ~ 'b' }}"), "a1b");
  EXPECT_EQ(render_for_llama("{{ 3 > 2 > 1 }}"), "False");  // (3 > 2) > 1
  EXPECT_EQ(Template::compile("{{ 3 > 2 > 1 }}")->render(Json::object()), "True");
  EXPECT_EQ(render_for_llama("{{ 1 < 2 }}|{{ 'a' in 'abc' }}|{{ 'a' not in 'abc' }}"), "True|True|False");
  const std::string elifs = "{% if x == 1 %}a{% elif x == 2 %}b{% elif x == 3 %}c{% else %}d{% endif %}";
  for (const auto& [x, expected] : {std::pair{1, "a"}, {2, "b"}, {3, "c"}, {4, "d"}}) {
    EXPECT_EQ(render_for_llama(elifs, {{"x", x}}), expected);
  }
}

// llama.cpp's tags: loop controls as Jinja2's loopcontrols extension runs
// them, generation markers rendering nothing; a normal compile refuses them.
TEST(JinjaLlamaCppMode, LlamaCppTags) {
  struct Case {
    const char* source;
    const char* expected;
  };
  const Case cases[] = {
      {"{% for i in range(5) %}{% if i == 3 %}{% break %}{% endif %}{{ i }}{% endfor %}", "012"},
      {"{% for i in range(5) %}{% if i is odd %}{% continue %}{% endif %}{{ i }}{% endfor %}", "024"},
      {"{% for i in range(3) %}{% for j in range(3) %}{% if j == 1 %}{% break %}{% endif %}{{ i }}{{ j }}"
       "{% endfor %}{% endfor %}",
       "001020"},
      {"{% for i in range(3) %}{{ loop.index }}{% break %}{% else %}none{% endfor %}", "1"},
      {"{% for i in [] %}{% break %}{% else %}none{% endfor %}", "none"},
      {"{% for i in range(4) %}{% set t %}{{ i }}{% if i == 2 %}{% break %}{% endif %}{% endset %}{{ t }}"
       "{% endfor %}",
       "01"},
      {"{% for i in [[1, 2, 3], [4]] recursive %}{% if i is number %}{% if i == 2 %}{% break %}{% endif %}{{ i }}"
       "{% else %}[{{ loop(i) }}]{% endif %}{% endfor %}",
       "[1][4]"},
      {"a{% generation %}b{% endgeneration %}c{%- generation -%} d", "abcd"},
      {"{% endgeneration %}x", "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(render_for_llama(c.source), c.expected);
    EXPECT_THROW(Template::compile(c.source), TemplateSyntaxError);
  }
  for (const char* source : {
           "{% break %}",
           "{% for i in x %}{% endfor %}{% continue %}",
           "{% for i in x %}{% else %}{% break %}{% endfor %}",
           "{% for i in x %}{% macro m() %}{% break %}{% endmacro %}{% endfor %}",
           "{% macro m() %}{{ caller() }}{% endmacro %}{% for i in x %}{% call m() %}{% continue %}{% endcall %}"
           "{% endfor %}",
           "{% break x %}",
           "{% generation x %}",
           "{% unknown %}",
       }) {
    SCOPED_TRACE(source);
    EXPECT_THROW(Template::compile(source, kLlama), TemplateSyntaxError);
  }
}

// Filters and tests llama.cpp may know: reached only, they fail then.
TEST(JinjaLlamaCppMode, UnknownFiltersFailWhenReached) {
  EXPECT_THROW(Template::compile("{{ x|no_such_filter }}"), TemplateAssertionError);
  EXPECT_THROW(Template::compile("{{ x is no_such_test }}"), TemplateAssertionError);
  EXPECT_THROW(render_for_llama("{{ x|no_such_filter }}"), TemplateRuntimeError);
  EXPECT_EQ(render_for_llama("{% if false %}{{ x|no_such_filter }}{% endif %}ok"), "ok");
}

}  // namespace
}  // namespace tavllm::jinja
