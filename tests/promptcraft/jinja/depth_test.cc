// How deep a render recurses (depth.h): runaway recursion of every kind ends
// in a template error instead of overflowing the C++ stack, also where kinds
// nest into each other; recursion within the limit renders; values nested a
// 200,000 deep through objects are freed without recursion. (Values that
// hold themselves are cases of the semantics fixture, compared with Jinja2;
// the sanitizer build checks that the render frees them.)
#include <gtest/gtest.h>

#include <string>

#include "core/json.h"
#include "promptcraft/chat_template.h"
#include "promptcraft/jinja/depth.h"
#include "promptcraft/jinja/errors.h"
#include "promptcraft/jinja/template.h"
#include "support/deep_values.h"

namespace tavllm::jinja {
namespace {

// A namespace attribute `ns.x` wrapped `n` times by `wrap` (x stands for the
// value before), one loop step each: values nested as deep as no template
// text can write.
std::string nested(int n, const std::string& wrap, const std::string& start = "[]") {
  return "{% set ns = namespace(x=" + start + ") %}{% for i in range(" + std::to_string(n) +
         ") %}{% set ns.x = " + wrap + " %}{% endfor %}";
}

std::string render(const std::string& source) { return Template::compile(source)->render(Json::object()); }

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(JinjaDepth, RunawayRecursionIsATemplateError) {
  struct Case {
    const char* name;
    std::string source;
  };
  const Case cases[] = {
      {"loop calling itself", "{% for i in [1] recursive %}{{ loop([1]) }}{% endfor %}"},
      {"loop over a list nested 5,000 deep",
       nested(5000, "[ns.x]") + "{% for i in ns.x recursive %}{{ loop(i) }}{% endfor %}"},
      {"macro calling itself", "{% macro m() %}{{ m() }}{% endmacro %}{{ m() }}"},
      {"macro calling itself from its call block", "{% macro m() %}{% call m() %}{% endcall %}{% endmacro %}{{ m() }}"},
      {"caller calling its macro",
       "{% macro m() %}{{ caller() }}{% endmacro %}{% macro c() %}{% call m() %}{{ c() }}{% endcall %}{% endmacro %}"
       "{{ c() }}"},
      {"loop and macro calling each other",
       "{% macro m(l) %}{{ l([1]) }}{% endmacro %}{% for i in [1] recursive %}{{ m(loop) }}{% endfor %}"},
      // Each call recursed through 150 expression levels: 200 macro calls
      // took more than 8 MiB of stack.
      {"macro recursing inside deep expressions",
       "{% macro m(n) %}{% if n > 0 %}{{ " + repeat("- ", 150) +
           "(m(n - 1)|int) }}{% else %}1{% endif %}{% endmacro %}{{ m(199) }}"},
      {"macro recursing inside deep blocks",
       "{% macro m(n) %}" + repeat("{% for i in [1] %}", 60) + "{% if n > 0 %}{{ m(n - 1) }}{% endif %}" +
           repeat("{% endfor %}", 60) + "{% endmacro %}{{ m(199) }}"},
      // A namespace prints its attributes anew: each level was a fresh
      // printing, without a bound.
      {"namespaces nested 100,000 deep printed", nested(100000, "namespace(x=ns.x)", "1") + "{{ ns.x }}"},
      // Within the limit each alone: the calls and the value levels count
      // against one limit.
      {"a list nested 900 deep printed 120 calls deep",
       nested(900, "[ns.x]") +
           "{% macro m(n) %}{% if n > 0 %}{{ m(n - 1) }}{% else %}{{ ns.x }}{% endif %}{% endmacro %}{{ m(120) }}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      render(c.source);
      ADD_FAILURE() << "rendered";
    } catch (const TemplateRuntimeError& e) {
      EXPECT_NE(std::string(e.what()).find("maximum recursion depth exceeded"), std::string::npos) << e.what();
    }
    EXPECT_EQ(RenderDepth::used(), 0u);
  }
  try {
    promptcraft::render_chat_template("{% for m in messages recursive %}{{ loop(messages) }}{% endfor %}",
                                      Json::array({Json{{"role", "user"}, {"content", "hi"}}}), {});
    ADD_FAILURE() << "rendered";
  } catch (const TemplateRuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find("maximum recursion depth exceeded"), std::string::npos) << e.what();
  }
}

// Real templates recurse a few levels (over a tool's parameter schema); a
// plain macro recurses some 120 calls deep (Jinja2: some 250), printing
// and comparing go through values nested hundreds deep.
TEST(JinjaDepth, RecursionWithinTheLimitRenders) {
  EXPECT_EQ(render("{% macro m(n) %}{% if n > 0 %}{{ m(n - 1) }}{% endif %}x{% endmacro %}{{ m(100)|length }}"),
            "101");
  EXPECT_EQ(render(nested(100, "[ns.x]") +
                   "{% for i in ns.x recursive %}{{ loop.depth }}{{ loop(i) }}{% endfor %}|{{ ns.x|length }}"),
            "123456789101112131415161718192021222324252627282930313233343536373839404142434445464748495051"
            "52535455565758596061626364656667686970717273747576777879808182838485868788899091929394959697"
            "9899100|1");
  EXPECT_EQ(render(nested(500, "[ns.x]") + "{{ ns.x|string|length }}|{{ ns.x == ns.x }}|{{ ns.x|tojson|length }}"),
            "1002|True|1002");
}

// The variables of a render are read in place and may nest as deep as their
// caller built them (only the HTTP reader stops at 256): 100,000 deep, every
// walk of them (printing, comparing, converting, serialising, sizing) ends
// in the depth error where it reaches that depth, the plain build and the
// sanitizer's alike, and what reads only their outer level renders.
TEST(JinjaDepth, VariablesNested100000DeepEndInTheDepthErrorWhereWalked) {
  using testing::deep_value_source;
  Json variables = Json::object();
  // (An object that grows copies its members, and Json's copy recurses.)
  variables.get_ref<Json::object_t&>().reserve(2);
  variables["l"] = testing::nested_list(100000);
  variables["o"] = testing::nested_object(100000);
  const Template::VariableViews views = {{"l", &variables["l"]}, {"o", &variables["o"]}};
  const struct {
    const char* x;
    const char* w;
  } places[] = {{"l", "[l]"}, {"o", "{'a': o}"}, {"l[0]", "l"}, {"o.a", "o"}};
  for (const auto& place : places) {
    for (const auto& c : testing::kDeepValueCases) {
      const std::string source = deep_value_source(c.source, place.x, place.w);
      SCOPED_TRACE(std::string(c.name) + ": " + source);
      const auto t = Template::compile(source);
      for (const bool as_views : {true, false}) {
        SCOPED_TRACE(as_views ? "views" : "object");
        try {
          const std::string out = as_views ? t->render(views) : t->render(variables);
          if (c.expected == nullptr) {
            ADD_FAILURE() << "rendered " << out.substr(0, 60);
          } else {
            EXPECT_EQ(out, c.expected);
          }
        } catch (const TemplateRuntimeError& e) {
          EXPECT_EQ(c.expected, nullptr) << e.what();
          EXPECT_NE(std::string(e.what()).find("maximum recursion depth exceeded"), std::string::npos) << e.what();
        }
        EXPECT_EQ(RenderDepth::used(), 0u);
      }
    }
  }
}

// Within the limit the same walks of a variable render, with the texts of
// values built by the template.
TEST(JinjaDepth, VariablesNestedWithinTheLimitRender) {
  const Json list = testing::nested_list(900);
  const Json object = testing::nested_object(900);
  const Template::VariableViews views = {{"l", &list}, {"o", &object}};
  auto render_views = [&](const std::string& source) { return Template::compile(source)->render(views); };
  // (Lengths as Python's Jinja2 gives them.)
  EXPECT_EQ(render_views("{{ l|string|length }}|{{ l|tojson|length }}|{{ l|tojson(indent=1)|length }}|"
                         "{{ [l]|tojson|length }}|{{ l == l[0] }}|{{ l[0] in [l] }}|{{ o|tojson|length }}|"
                         "{{ o|string|length }}"),
            "1800|1800|811799|1802|False|False|6295|6295");
  EXPECT_EQ(render_views("{% set _ = l.copy() %}{% set _ = o.copy() %}{{ l|string|length }}|{{ l|tojson|length }}|"
                         "{{ o|tojson|length }}|{{ l == l[0] }}"),
            "1800|1800|6295|False");
}

// Printing or serialising a value nested d deep costs d steps: the check for
// a value that holds itself is a mark on the list being walked. Printing a
// list nested 990 deep at every loop step runs until the step limit.
TEST(JinjaDepth, PrintingADeepValueAtEveryStepEndsInTheStepLimit) {
  RenderLimits limits;
  limits.steps = 10'000'000;
  try {
    Template::compile(nested(990, "[ns.x]", "1") +
                      "{% for i in range(100000) %}{{ ns.x|length }}{% if ns.x|string == '' %}x{% endif %}"
                      "{% endfor %}")
        ->render(Json::object(), limits);
    ADD_FAILURE() << "rendered";
  } catch (const TemplateRuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find("limit of 10000000 evaluation steps"), std::string::npos) << e.what();
  }
}

// Chains of objects wrapping objects, 200,000 deep: freeing them once
// recursed through each object's destructor.
TEST(JinjaDepth, ValuesNestedThroughObjectsAreFreedWithoutRecursion) {
  const std::string wraps[] = {
      "namespace(x=ns.x)",       // a namespace's attributes
      "[ns.x].pop",              // a bound method's object
      "cycler(ns.x)",            // a cycler's items
      "cycler(ns.x).next",       // the cycler of a cycler's method
      "{'k': [ns.x]}",           // dicts and lists
  };
  for (const auto& wrap : wraps) {
    SCOPED_TRACE(wrap);
    EXPECT_EQ(render(nested(200000, wrap) + "ok"), "ok");
  }
  // A loop's items: the loop variable of a loop over the one before.
  EXPECT_EQ(render("{% set ns = namespace(x=[]) %}{% for i in range(200000) %}{% for j in [ns.x] %}"
                   "{% set ns.x = loop %}{% endfor %}{% endfor %}ok"),
            "ok");
}

}  // namespace
}  // namespace tavllm::jinja
