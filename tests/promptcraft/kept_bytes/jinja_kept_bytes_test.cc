// What a render of the template engine keeps is charged: each kind of value
// a template can keep without end (an undefined name, a missing attribute, a
// macro's parameter, kwargs and caller, a loop, objects, lists and dicts,
// texts) kept in a list ends the render on its byte budget, the heap it held
// at its peak within twice the bytes it charged. Behind the charges, the
// memory backstop ends a render whose thread holds more than its limit.
//
// The heap is counted per thread (core/heap_tally.h) by the counting
// allocation functions this program is linked with.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/heap_tally.h"
#include "core/json.h"
#include "promptcraft/jinja/budget.h"
#include "promptcraft/jinja/errors.h"
#include "promptcraft/jinja/template.h"

namespace tavllm::jinja {
namespace {

constexpr uint64_t kBudget = uint64_t{4} << 20;
// What a render holds beside what it charges: its frames' scratch, the
// scope of its views.
constexpr int64_t kSlack = int64_t{256} << 10;

struct Outcome {
  std::string error;
  uint64_t charged = 0;  // the most bytes charged at once
  int64_t heap = 0;      // the most the thread held
};

Outcome render(const std::string& source, const Json& variables = Json::object(), uint64_t bytes = kBudget) {
  const auto compiled = Template::compile(source);
  Outcome out;
  {
    const heap::Tally heap(INT64_MAX, nullptr);
    try {
      compiled->render(variables, RenderLimits{.steps = int64_t{1} << 40, .bytes = bytes});
    } catch (const TemplateRuntimeError& e) {
      out.error = e.what();
    }
    out.heap = heap.peak();
  }
  out.charged = RenderBudget::last_usage().bytes;
  return out;
}

// `before`, then `what` appended to a list `outer` x 1,000 times.
std::string kept(const std::string& what, const std::string& before = "", int outer = 300) {
  return before + "{% set l = [] %}{% for j in range(" + std::to_string(outer) +
         ") %}{% for i in range(1000) %}{% set _ = l.append(" + what + ") %}{% endfor %}{% endfor %}";
}

TEST(JinjaKeptBytes, EveryKeptValueEndsOnTheByteBudgetWithinTwiceItsCharge) {
  ASSERT_TRUE(heap::Tally::counting());
  const std::string name(1000, 'n');  // a name the template spells
  const Json rows_of_objects = [] {
    Json rows = Json::array();
    for (int i = 0; i < 50'000; ++i) rows.push_back({{"role", "user"}, {"content", "x"}, {"n", i}});
    return Json{{"rows", rows}};
  }();
  const struct {
    const char* name;
    std::string source;
    Json variables = Json::object();
  } cases[] = {
      // Undefined values: a name or parameter of the template is named by a
      // view of the template's own text; what is composed is held.
      {.name = "an undefined name", .source = kept(name)},
      {.name = "a missing attribute named by the template", .source = kept("d." + name, "{% set d = {} %}")},
      {.name = "a missing attribute named by a computed key",
       .source = kept("d[k]", "{% set d = {} %}{% set k = 'k' * 10000 %}", 10)},
      {.name = "a missing attribute named by a key of a megabyte",
       .source = kept("d[k]", "{% set d = {} %}{% set k = 'k' * 1000000 %}", 1)},
      {.name = "a missing element", .source = kept("[1][5]")},
      {.name = "a missing element named by a long key",
       .source = kept("{}[(k,)]", "{% set k = 'k' * 10000 %}", 10)},
      {.name = "an inline if without else", .source = kept("(1 if false)")},
      {.name = "a macro's parameter not given",
       .source = "{% set l = [] %}{% macro f(" + name + ") %}{% set _ = l.append(" + name +
                 ") %}{% endmacro %}{% for j in range(300) %}{% for i in range(1000) %}{{ f() }}{% endfor %}"
                 "{% endfor %}"},
      // What calls keep: kwargs and their names, the caller, a macro's own
      // values.
      {.name = "kwargs named by the template",
       .source = "{% set l = [] %}{% macro f() %}{% set _ = l.append(kwargs) %}{% endmacro %}"
                 "{% for j in range(20) %}{% for i in range(1000) %}{{ f(" + name + "=1) }}{% endfor %}{% endfor %}"},
      {.name = "a caller",
       .source = "{% set l = [] %}{% macro f() %}{% set _ = l.append(caller) %}{% endmacro %}"
                 "{% for j in range(300) %}{% for i in range(1000) %}{% call f() %}{% endcall %}{% endfor %}"
                 "{% endfor %}"},
      {.name = "a macro's arguments", .source = kept("m.arguments", "{% macro m(" + name + ") %}{% endmacro %}", 20)},
      {.name = "a macro's name", .source = kept(name + ".name", "{% macro " + name + "() %}{% endmacro %}", 20)},
      {.name = "keys named by keywords", .source = kept("dict(" + name + "=1)", "", 20)},
      // Loops and objects.
      {.name = "a loop and its items",
       .source = "{% set l = [] %}{% set big = range(1000)|list %}{% for i in range(3000) %}{% for j in big %}"
                 "{% if loop.first %}{% set _ = l.append(loop) %}{% endif %}{% endfor %}{% endfor %}"},
      {.name = "loop.cycle",
       .source = "{% set l = [] %}{% for j in range(300) %}{% for i in range(1000) %}"
                 "{% set _ = l.append(loop.cycle) %}{% endfor %}{% endfor %}"},
      {.name = "loop.changed",
       .source = "{% set l = [] %}{% for j in range(300) %}{% for i in range(1000) %}"
                 "{% set _ = l.append(loop.changed) %}{% endfor %}{% endfor %}"},
      {.name = "a bound method", .source = kept("'a'.upper")},
      {.name = "a global function", .source = kept("range")},
      {.name = "a namespace", .source = kept("namespace()")},
      {.name = "a cycler", .source = kept("cycler(1)")},
      {.name = "a joiner of a long separator", .source = kept("joiner(s)", "{% set s = 'x' * 10000 %}", 10)},
      // Lists, dicts and texts.
      {.name = "an empty list", .source = kept("[]")},
      {.name = "an empty dict", .source = kept("{}")},
      {.name = "a dict literal", .source = kept("{'a': 1}")},
      {.name = "a dict literal of a computed key", .source = kept("{i: i}")},
      {.name = "a dict of twenty keys", .source = kept("{}.fromkeys(range(20))", "", 30)},
      {.name = "a dict's copy", .source = kept("d.copy()", "{% set d = {}.fromkeys(range(20)) %}", 30)},
      {.name = "a tuple", .source = kept("(i,)")},
      {.name = "a range", .source = kept("range(0)")},
      {.name = "a dict's items", .source = kept("d.items()", "{% set d = {'a': 1} %}", 100)},
      {.name = "a text", .source = kept("s", "{% set s = 'x' * 10000 %}", 10)},
      {.name = "a short text", .source = kept("'abcdefghijklmnopqrstuvwxyz'")},
      // JSON variables a template makes into dicts (their keys copied) and
      // lists: held for the rest of the render.
      {.name = "JSON objects made dicts",
       .source = "{% for r in rows %}{% set _ = r.update({}) %}{% endfor %}",
       .variables = rows_of_objects},
      {.name = "JSON objects made lists of keys",
       .source = "{% set l = [] %}{% for r in rows %}{% set _ = l.append(r|list) %}{% endfor %}",
       .variables = rows_of_objects},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = render(c.source, c.variables);
    EXPECT_NE(out.error.find("bytes of output and intermediate values"), std::string::npos) << out.error;
    EXPECT_LE(out.heap, 2 * static_cast<int64_t>(out.charged) + kSlack) << out.charged;
  }
}

// A render whose thread holds more than its memory backstop ends at its next
// step, named; one under it is whole; the next render starts afresh.
TEST(JinjaKeptBytes, TheMemoryBackstopEndsARenderPastIt) {
  ASSERT_TRUE(heap::Tally::counting());
  constexpr int64_t kBackstop = int64_t{8} << 20;
  RenderBudget::limit_thread(0, 0, kBackstop);
  // A list grown to 1,000,000 items (charged, within the byte budget), then
  // copied: some 150 MB.
  const std::string big =
      "{% set l = [] %}{% for j in range(1000) %}{% for i in range(1000) %}{% set _ = l.append(i) %}{% endfor %}"
      "{% endfor %}"
      "{% set m = l + l %}{{ m|length }}";
  const Outcome past = render(big, Json::object(), uint64_t{256} << 20);
  const Outcome under = render("{% set l = range(1000)|list %}{{ (l + l)|length }}", Json::object(),
                               uint64_t{256} << 20);
  const Outcome again = render(big, Json::object(), uint64_t{256} << 20);
  RenderBudget::limit_thread(0, 0);
  EXPECT_EQ(past.error, "template rendering exceeded its limit of 8388608 bytes of memory (line 1)");
  // Ended at the step after the allocation that passed it (a list's room
  // doubling: the old room and the new one held at once).
  EXPECT_LT(past.heap, 3 * kBackstop);
  EXPECT_EQ(under.error, "");
  EXPECT_EQ(again.error, past.error);
  // Without the cap the backstop is four times the bytes and 64 MiB: far
  // above what the same render holds.
  const Outcome uncapped = render(big, Json::object(), uint64_t{256} << 20);
  EXPECT_EQ(uncapped.error, "");
  EXPECT_GT(uncapped.heap, 10 * kBackstop);
  EXPECT_LT(uncapped.heap, heap_backstop(uint64_t{256} << 20) / 4);
}

}  // namespace
}  // namespace tavllm::jinja
