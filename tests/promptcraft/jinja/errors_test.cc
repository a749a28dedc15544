// Failures of the template engine: the error kind for each way a template can
// fail, as Jinja2 3.1 fails (Python's ZeroDivisionError is our
// ArithmeticError), and the template line in the message.
#include <gtest/gtest.h>

#include <string>

#include "core/json.h"
#include "promptcraft/jinja/errors.h"
#include "promptcraft/jinja/template.h"

namespace tavllm::jinja {
namespace {

// One table row: a template, its variables as JSON text, and the kind expected, named after
// Jinja2's exception classes.
struct ErrorCase {
  const char* name;
  const char* source;
  const char* variables;
  const char* kind;
};

// The kind of error compiling and rendering `source` raises, or "NONE".
std::string failure_kind(const std::string& source, const std::string& variables) {
  // Compile and render share one try, so a syntax error raised while compiling and a failure
  // raised while rendering are both reported by kind. An exception not derived from Error
  // propagates and fails the test.
  try {
    Template::compile(source)->render(parse_json(variables));
  } catch (const Error& e) {
    return e.kind();
  }
  return "NONE";
}

TEST(JinjaErrors, KindsMatchJinja2) {
  // An unknown filter fails while compiling as TemplateAssertionError at top level, but as
  // TemplateRuntimeError when it sits inside an if block and is reached. raise_exception and
  // strftime_now are not defined here, so calling them is an UndefinedError.
  const ErrorCase cases[] = {
      {.name = "break_tag", .source = "{% for x in [1] %}{% break %}{% endfor %}", .variables = "{}", .kind = "TemplateSyntaxError"},
      {.name = "continue_tag", .source = "{% for x in [1] %}{% continue %}{% endfor %}", .variables = "{}", .kind = "TemplateSyntaxError"},
      {.name = "do_tag", .source = "{% do x %}", .variables = "{}", .kind = "TemplateSyntaxError"},
      {.name = "unclosed_if", .source = "{% if true %}x", .variables = "{}", .kind = "TemplateSyntaxError"},
      {.name = "unclosed_expr", .source = "{{ (1 }}", .variables = "{}", .kind = "TemplateSyntaxError"},
      {.name = "bad_end", .source = "{% for x in y %}{% endif %}", .variables = "{}", .kind = "TemplateSyntaxError"},
      {.name = "raise_exception", .source = "{{ raise_exception('boom') }}", .variables = "{}", .kind = "UndefinedError"},
      {.name = "strftime_now", .source = "{{ strftime_now('%Y') }}", .variables = "{}", .kind = "UndefinedError"},
      {.name = "undefined_attr", .source = "{{ x.y }}", .variables = "{}", .kind = "UndefinedError"},
      {.name = "undefined_item", .source = "{{ x['y'] }}", .variables = "{}", .kind = "UndefinedError"},
      {.name = "undefined_call", .source = "{{ x() }}", .variables = "{}", .kind = "UndefinedError"},
      {.name = "undefined_arith", .source = "{{ x + 1 }}", .variables = "{}", .kind = "UndefinedError"},
      {.name = "nested_undefined", .source = "{{ m.a.b }}", .variables = "{\"m\": {}}", .kind = "UndefinedError"},
      {.name = "unknown_method", .source = "{{ 'abc'.nosuch() }}", .variables = "{}", .kind = "UndefinedError"},
      {.name = "str_plus_int", .source = "{{ 'a' + 1 }}", .variables = "{}", .kind = "TypeError"},
      {.name = "zero_div", .source = "{{ 1 / 0 }}", .variables = "{}", .kind = "ArithmeticError"},
      {.name = "zero_floordiv", .source = "{{ 1 // 0 }}", .variables = "{}", .kind = "ArithmeticError"},
      {.name = "len_none", .source = "{{ none|length }}", .variables = "{}", .kind = "TypeError"},
      {.name = "in_none", .source = "{{ 'a' in none }}", .variables = "{}", .kind = "TypeError"},
      {.name = "iterate_none", .source = "{% for x in none %}{% endfor %}", .variables = "{}", .kind = "TypeError"},
      {.name = "unknown_filter", .source = "{{ 1|nosuch }}", .variables = "{}", .kind = "TemplateAssertionError"},
      {.name = "unknown_test", .source = "{{ 1 is nosuch }}", .variables = "{}", .kind = "TemplateAssertionError"},
      {.name = "unknown_filter_reached", .source = "{% if true %}{{ 1|nosuch }}{% endif %}", .variables = "{}", .kind = "TemplateRuntimeError"},
      {.name = "set_attr_non_namespace", .source = "{% set x = 's' %}{% set x.y = 1 %}", .variables = "{}", .kind = "TemplateRuntimeError"},
      {.name = "tojson_kwarg", .source = "{{ [1]|tojson(ensure_ascii=false) }}", .variables = "{}", .kind = "TypeError"},
      {.name = "tojson_generator", .source = "{{ {'a': 1}|items|tojson }}", .variables = "{}", .kind = "TypeError"},
      {.name = "items_non_mapping", .source = "{{ 'abc'|items|list }}", .variables = "{}", .kind = "TypeError"},
      {.name = "pop_empty", .source = "{{ [].pop() }}", .variables = "{}", .kind = "IndexError"},
      {.name = "unpack_mismatch", .source = "{% for a, b in [[1, 2, 3]] %}{% endfor %}", .variables = "{}", .kind = "ValueError"},
      {.name = "call_non_callable", .source = "{{ 'a'() }}", .variables = "{}", .kind = "TypeError"},
      {.name = "compare_mixed", .source = "{{ 1 < 'a' }}", .variables = "{}", .kind = "TypeError"},
      {.name = "macro_too_many_args", .source = "{% macro m(a) %}{% endmacro %}{{ m(1, 2) }}", .variables = "{}", .kind = "TypeError"},
      // Filters given a text (or other value) where they use an integer.
      {.name = "truncate_text_length", .source = "{{ 'abc'|truncate('5') }}", .variables = "{}", .kind = "TypeError"},
      {.name = "truncate_variable_length", .source = "{{ 'abc'|truncate(x) }}", .variables = R"({"x": "5"})", .kind = "TypeError"},
      {.name = "truncate_text_leeway", .source = "{{ 'abc'|truncate(5, leeway='1') }}", .variables = "{}", .kind = "TypeError"},
      {.name = "center_text_width", .source = "{{ 'abc'|center('9') }}", .variables = "{}", .kind = "TypeError"},
      {.name = "center_float_width", .source = "{{ 'abc'|center(2.0) }}", .variables = "{}", .kind = "TypeError"},
      {.name = "center_none_width", .source = "{{ 'abc'|center(none) }}", .variables = "{}", .kind = "TypeError"},
      {.name = "round_text_precision", .source = "{{ 1.25|round('1') }}", .variables = "{}", .kind = "TypeError"},
      {.name = "round_float_precision", .source = "{{ 1.5|round(1.0) }}", .variables = "{}", .kind = "TypeError"},
      {.name = "indent_float_width", .source = "{{ 'a\nb'|indent(2.5) }}", .variables = "{}", .kind = "TypeError"},
      {.name = "indent_none_width", .source = "{{ 'a\nb'|indent(none) }}", .variables = "{}", .kind = "TypeError"},
  };
  // The trace names the failing row, since all rows run inside one test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure_kind(c.source, c.variables), c.kind);
  }
}

TEST(JinjaErrors, SyntaxErrorsAreRaisedByCompileWithTheLine) {
  try {
    // Compiling alone must throw, so reaching FAIL means it compiled.
    Template::compile("line one\n{% for x in xs %}\n{% break %}\n{% endfor %}");
    FAIL() << "compiled";
  } catch (const TemplateSyntaxError& e) {
    EXPECT_NE(std::string(e.what()).find("break"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("(line 3)"), std::string::npos) << e.what();
  }
}

TEST(JinjaErrors, RenderErrorsNameTheNameAndLine) {
  // With x false the branch holding the call is skipped and the render returns "a\n". An undefined
  // name is only an error once it is evaluated.
  const auto t = Template::compile("a\n{% if x %}\n{{ raise_exception('bad') }}{% endif %}");
  EXPECT_EQ(t->render(parse_json(R"({"x": false})")), "a\n");
  try {
    t->render(parse_json(R"({"x": true})"));
    FAIL() << "rendered";
  } catch (const UndefinedError& e) {
    EXPECT_NE(std::string(e.what()).find("'raise_exception' is undefined"), std::string::npos)
        << e.what();
    EXPECT_NE(std::string(e.what()).find("(line 3)"), std::string::npos) << e.what();
  }
}

// A method a string lacks fails only at render, as UndefinedError. An unknown filter fails at
// compile, as TemplateAssertionError. Both messages carry the name.
TEST(JinjaErrors, UnknownMethodAndFilterAreNamed) {
  try {
    Template::compile("{{ 'x'.frobnicate() }}")->render(Json::object());
    FAIL();
  } catch (const UndefinedError& e) {
    EXPECT_NE(std::string(e.what()).find("frobnicate"), std::string::npos) << e.what();
  }
  try {
    Template::compile("{{ 'x'|frobnicate }}");
    FAIL();
  } catch (const TemplateAssertionError& e) {
    EXPECT_NE(std::string(e.what()).find("frobnicate"), std::string::npos) << e.what();
  }
}

// A text of any size named in an error or as a missing attribute is named
// cut (its first 4,096 code points, marked), copied only as far as it is
// kept; a filter or test asked for by such a text is none, known at once.
TEST(JinjaErrors, AHugeTextIsNamedCut) {
  // Ten million 'a' bytes, so the cut suffix reports 10,000,000 − 4,096 = 9,995,904 bytes.
  const Json variables = {{"s", std::string(10'000'000, 'a')}};
  const std::string cut = std::string(4096, 'a') + " [... 9995904 more bytes cut]";
  // In the tuple case the text named is the tuple's repr ('aaa…',), which is 10,000,005 bytes
  // long. Its opening "('" takes 2 of the 4,096 kept code points, leaving 4,094 a's, and
  // 10,000,005 − 4,096 = 9,995,909 bytes are cut. In the last case the expected message is empty,
  // meaning nothing may throw.
  const struct {
    const char* source;
    std::string message;
  } cases[] = {
      {"{{ [1]|map(s)|list }}", "No filter named '" + cut + "' found. (line 1)"},
      {"{{ [1]|select(s)|list }}", "No test named '" + cut + "' found. (line 1)"},
      {"{{ [1]|selectattr('x', s)|list }}", "No test named '" + cut + "' found. (line 1)"},
      {"{{ {}[s].x }}", "'dict object' has no attribute '" + cut + "' (line 1)"},
      {"{{ [][(s,)].x }}", "list object has no element ('" + std::string(4094, 'a') +
                               " [... 9995909 more bytes cut] (line 1)"},
      {"{{ s is filter }}{{ s is test }}{{ (s in {}) }}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    std::string message;
    // Stays empty when the render succeeds, which is what the last case expects.
    try {
      Template::compile(c.source)->render(variables);
    } catch (const Error& e) {
      message = e.what();
    }
    EXPECT_EQ(message, c.message);
  }
}

// Where Python has no limit of its own kind the engine still fails cleanly:
// runaway macro recursion (Python: RecursionError) and integer results
// beyond 128 bits (Python: big integers) are errors, never a crash or a
// wrong number.
TEST(JinjaErrors, LimitsFailAsErrors) {
  // A macro that calls itself with no base case. The runaway recursion must end as
  // TemplateRuntimeError.
  EXPECT_EQ(failure_kind("{% macro m() %}{{ m() }}{% endmacro %}{{ m() }}", "{}"),
            "TemplateRuntimeError");
  // 2^128 is just past 128 bits. 99999999999999999999 squared is about 10^40, above 2^128 ≈ 3.4 ×
  // 10^38. A 5,000-digit literal overflows on its own.
  EXPECT_EQ(failure_kind("{{ 2 ** 128 }}", "{}"), "OverflowError");
  EXPECT_EQ(failure_kind("{{ 99999999999999999999 ** 2 }}", "{}"), "OverflowError");
  EXPECT_EQ(failure_kind("{{ " + std::string(5000, '9') + " }}", "{}"), "OverflowError");
}

// A template can nest values far deeper than any stack: releasing them must
// not recurse, and printing, serialising or comparing them stops with an
// error (Python: RecursionError) instead of a crash.
TEST(JinjaErrors, DeeplyNestedValuesNeverOverflowTheStack) {
  // Builds a list and a dict, each nested 200,000 deep, by rewrapping through a namespace, because
  // a plain set inside a for loop does not outlive the iteration.
  const std::string build =
      "{% set ns = namespace(l=[], d={}) %}{% for i in range(200000) %}"
      "{% set ns.l = [ns.l] %}{% set ns.d = {'k': ns.d} %}{% endfor %}";
  // Printing only "ok" shows that building the values and then releasing them at the end of the
  // render both complete.
  EXPECT_EQ(Template::compile(build + "ok")->render(Json::object()), "ok");
  // tojson, printing, equality and pprint each walk the full depth and must stop with
  // TemplateRuntimeError.
  EXPECT_EQ(failure_kind(build + "{{ ns.l|tojson }}", "{}"), "TemplateRuntimeError");
  EXPECT_EQ(failure_kind(build + "{{ ns.d }}", "{}"), "TemplateRuntimeError");
  EXPECT_EQ(failure_kind(build + "{{ ns.l == [ns.l] }}", "{}"), "TemplateRuntimeError");
  EXPECT_EQ(failure_kind(build + "{{ ns.l|pprint }}", "{}"), "TemplateRuntimeError");
  const std::string tuples =
      "{% set ns = namespace(t=()) %}{% for i in range(200000) %}{% set ns.t = (ns.t,) %}{% endfor %}";
  // A 200,000-deep tuple used as a dict key must still be accepted: the dict ends with 1 entry.
  EXPECT_EQ(Template::compile(tuples + "{% set d = {ns.t: 1} %}{{ d|length }}")->render(Json::object()), "1");
}

// Every construct that nests the tree, 100,000 deep.
TEST(JinjaErrors, DeepNestingIsASyntaxErrorNotAStackOverflow) {
  // Repeats a piece 100,000 times to open that many levels of one construct.
  auto times = [](const std::string& piece) {
    std::string out;
    for (int i = 0; i < 100000; ++i) out += piece;
    return out;
  };
  // Expression and block constructs alike must end in TemplateSyntaxError. The block cases are
  // never closed.
  const std::string cases[] = {
      "{{ " + times("(") + "1" + times(")") + " }}",
      "{{ " + times("[") + "1" + times("]") + " }}",
      "{{ " + times("{1: ") + "1" + times("}") + " }}",
      "{{ " + times("f(") + times(")") + " }}",
      "{{ " + times("f(*") + "x" + times(")") + " }}",
      "{{ " + times("not ") + "1 }}",
      "{{ " + times("-") + "1 }}",
      "{{ " + times("1 + ") + "1 }}",
      "{{ " + times("1 if 1 else ") + "1 }}",
      "{{ x" + times("|trim") + " }}",
      "{{ x" + times(".a") + " }}",
      "{{ x" + times("[0]") + " }}",
      "{{ f" + times("()") + " }}",
      times("{% if true %}"),
      times("{% for x in y %}"),
      times("{% macro m() %}"),
      times("{% call f() %}"),
      times("{% set x %}"),
      times("{% filter trim %}"),
      times("{% with %}"),
  };
  for (const auto& source : cases) {
    // Only the first 40 characters go into the trace, since each source runs to hundreds of
    // kilobytes.
    SCOPED_TRACE(source.substr(0, 40));
    EXPECT_EQ(failure_kind(source, "{}"), "TemplateSyntaxError");
  }
}

}  // namespace
}  // namespace tavllm::jinja
