// Rendering cases of the template engine. Expected texts come from Jinja2
// 3.1 in its default configuration (JSON filter without ASCII escapes and
// key sorting).
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/errors.h"
#include "core/json.h"
#include "promptcraft/jinja/template.h"

namespace tavllm::jinja {
namespace {

// A row of the table that MatchesJinja2 walks: the template text, the variables as JSON text, and
// the text Jinja2 3.1 produced for them.
struct RenderCase {
  const char* name;
  const char* source;
  const char* variables;  // JSON object
  // Compared byte for byte with the output of render below, so a case that expects a failure must
  // spell it in the same bracketed "<Kind: message>" form.
  const char* expected;
};

// The rendered text, or "<Kind: message>" when compiling or rendering fails.
std::string render(const std::string& source, const std::string& variables = "{}") {
  // Compiling and rendering share one try, so an error from either stage comes back as the same
  // kind of string, and a table row can assert a failure just as it asserts an output.
  try {
    // With the default "{}" the template sees an empty object, so every name it reads is undefined
    // unless the template sets it itself.
    return Template::compile(source)->render(parse_json(variables));
  } catch (const Error& e) {
    // Only Error and its subclasses are turned into text; any other exception escapes and fails
    // the test as an error rather than as a mismatch.
    return "<" + e.describe() + ">";
  }
}

// The expected strings follow Python's printing rules, not C++'s: None and True are capitalised,
// strings inside lists print with single quotes, and a one-item tuple keeps its trailing comma.
TEST(JinjaRender, MatchesJinja2) {
  // Arithmetic follows Python's floor rules: -7 // 2 is -4 and -7 % 3 is 2, where C++ integer
  // division would truncate to -3 and -1; 4 / 2 gives the float 2.0.
  const RenderCase cases[] = {
      {.name = "print_values",
       .source = "{{ none }}|{{ true }}|{{ 1.0 }}|{{ 1e16 }}|{{ 1e15 }}|{{ [1, 'a', none, 1.5] }}|{{ {'k': 1} }}|{{ (1,) }}|{{ (1, 2) }}|{{ \"it's\" }}|{{ ['it\\'s'] }}",
       .variables = "{}",
       .expected = "None|True|1.0|1e+16|1000000000000000.0|[1, 'a', None, 1.5]|{'k': 1}|(1,)|(1, 2)|it's|[\"it's\"]"},
      {.name = "arith",
       .source = "{{ 7 // 2 }} {{ -7 // 2 }} {{ -7 % 3 }} {{ 7 % -3 }} {{ 1 / 2 }} {{ 4 / 2 }} {{ 2 ** 10 }} {{ 2 ** -1 }} {{ 7.5 // 2 }} {{ -7.5 % 2 }} {{ 1 + 2 * 3 }} {{ (1 + 2) * 3 }} {{ 2 * 3 ** 2 }} {{ 'ab' * 2 }} {{ [1] * 2 }} {{ true + 1 }}",
       .variables = "{}",
       .expected = "3 -4 2 -2 0.5 2.0 1024 0.5 3.0 0.5 7 9 18 abab [1, 1] 2"},
      {.name = "precedence",
       .source = "{{ 2 * 3 ~ 4 }}|{{ -2 ** 2 }}|{{ not 1 == 2 }}|{{ 1 if 0 else 2 }}|{{ 'x' if 1 }}|{{ 1 < 2 < 3 }}|{{ 3 > 2 > 2 }}|{{ 'a' in 'cat' }}|{{ 'z' not in ['a'] }}|{{ 1 in {1: 2} }}|{{ 0 or 'b' }}|{{ 1 and 'c' }}",
       .variables = "{}",
       .expected = "64|4|True|2|x|True|False|True|True|True|b|c"},
      {.name = "strings",
       .source = "{{ 'héllo'|length }}|{{ 'héllo'[1] }}|{{ 'héllo'[-1] }}|{{ 'héllo'[1:3] }}|{{ 'abcdef'[::2] }}|{{ 'abc'[::-1] }}|{{ [1,2,3,4][1:] }}|{{ [1,2,3,4][-2:] }}|{{ 'a,b,,c'.split(',') }}|{{ ' a  b '.split() }}|{{ 'a b c'.split(' ', 1) }}|{{ 'a b c'.rsplit(' ', 1) }}|{{ '  x  '.strip() }}|{{ 'xxaxx'.strip('x') }}|{{ 'ab'.upper() }}|{{ 'hello world'.title() }}|{{ 'hELLO'.capitalize() }}|{{ 'abc'.startswith('a') }}|{{ 'abc'.endswith(('x', 'c')) }}|{{ 'a-b-c'.replace('-', '+', 1) }}|{{ '{}-{}'.format(1, 'x') }}|{{ ', '.join(['a', 'b']) }}|{{ 'banana'.count('a') }}|{{ 'banana'.find('n') }}|{{ 'a\\nb'.splitlines() }}|{{ '12'.isdigit() }}|{{ 'ab'.isalpha() }}|{{ ' '.isspace() }}|{{ 'ǅ'.lower() }}",
       .variables = "{}",
       .expected = "5|é|o|él|ace|cba|[2, 3, 4]|[3, 4]|['a', 'b', '', 'c']|['a', 'b']|['a', 'b c']|['a b', 'c']|x|a|AB|Hello World|Hello|True|True|a+b-c|1-x|a, b|3|2|['a', 'b']|True|True|True|ǆ"},
      {.name = "filters",
       .source = "{{ '  x '|trim }}|{{ [1,2]|join('-') }}|{{ ['b','a']|sort|join }}|{{ [3,1,2]|sort(reverse=true) }}|{{ ['a','b']|map('upper')|list }}|{{ xs|map(attribute='n')|list }}|{{ xs|selectattr('n', 'gt', 1)|list }}|{{ xs|rejectattr('n', 'equalto', 1)|map(attribute='n')|join(',') }}|{{ [1,2,3,4]|select('odd')|list }}|{{ [1,2,3,4]|reject('even')|list }}|{{ [1,2]|first }}|{{ [1,2]|last }}|{{ 'ab'|list }}|{{ {'b':1,'a':2}|dictsort }}|{{ {'b':1,'a':2}|items|list }}|{{ undefined_x|default('d') }}|{{ ''|default('d', true) }}|{{ 12|string ~ 'x' }}|{{ '42'|int + 1 }}|{{ 'x'|int }}|{{ '3.5'|float }}|{{ 'ab cd'|upper }}|{{ 'AB'|lower }}|{{ 'ab cd-ef'|title }}|{{ 'aBC'|capitalize }}|{{ 'aaa'|replace('a', 'b') }}|{{ [1,2,1]|unique|list }}|{{ [1,2]|reverse|list }}|{{ 'abc'|reverse }}|{{ [1,2,3]|sum }}|{{ [3,1]|min }}|{{ [3,1]|max }}|{{ 2.5|round }}|{{ 3.14159|round(2) }}|{{ -3|abs }}|{{ [1,2,3]|batch(2)|list }}|{{ 'a b c'|wordcount }}|{{ 'ab'|center(6) }}|{{ '%s=%d'|format('a', 3) }}|{{ {'a':1}|length }}",
       .variables = "{\"xs\": [{\"n\": 1}, {\"n\": 2}]}",
       .expected = "x|1-2|ab|[3, 2, 1]|['A', 'B']|[1, 2]|[{'n': 2}]|2|[1, 3]|[1, 3]|1|2|['a', 'b']|[('a', 2), ('b', 1)]|[('b', 1), ('a', 2)]|d|d|12x|43|0|3.5|AB CD|ab|Ab Cd-Ef|Abc|bbb|[1, 2]|[2, 1]|cba|6|1|3|2.0|3.14|3|[[1, 2], [3]]|3|  ab  |a=3|1"},
      {.name = "indent",
       .source = "{{ 'a\\nb\\n\\nc'|indent }}|{{ 'a\\nb'|indent(2, true) }}|{{ 'a\\n\\nb'|indent(2, blank=true) }}",
       .variables = "{}",
       .expected = "a\n    b\n\n    c|  a\n  b|a\n  \n  b"},
      {.name = "tojson",
       .source = "{{ x|tojson }}|{{ x|tojson(indent=2) }}|{{ \"<a href='x'>&</a>\"|tojson }}|{{ [1.0, 1e16, none, true]|tojson }}",
       .variables = "{\"x\": {\"b\": [1, \"é\"], \"a\": null}}",
       .expected = "{\"b\": [1, \"é\"], \"a\": null}|{\n  \"b\": [\n    1,\n    \"é\"\n  ],\n  \"a\": null\n}|\"\\u003ca href=\\u0027x\\u0027\\u003e\\u0026\\u003c/a\\u003e\"|[1.0, 1e+16, null, true]"},
      {.name = "tests",
       .source = "{{ x is defined }}{{ y is defined }}{{ y is undefined }}{{ none is none }}{{ 1 is number }}{{ 1.0 is float }}{{ 1 is integer }}{{ true is integer }}{{ true is boolean }}{{ 'a' is string }}{{ {} is mapping }}{{ [] is sequence }}{{ 'a' is iterable }}{{ 3 is odd }}{{ 4 is even }}{{ 9 is divisibleby 3 }}{{ 1 is eq 1 }}{{ 1 is ne 2 }}{{ 1 is lt 2 }}{{ 2 is ge 2 }}{{ 1 is in [1] }}{{ 'ab' is lower }}{{ 'AB' is upper }}{{ range is callable }}{{ none is sameas none }}{{ false is false }}{{ true is true }}{{ x is not none }}",
       .variables = "{\"x\": 1}",
       .expected = "TrueFalseTrueTrueTrueTrueTrueFalseTrueTrueTrueTrueTrueTrueTrueTrueTrueTrueTrueTrueTrueTrueTrueTrueTrueTrueTrueTrue"},
      {.name = "loops",
       .source = "{% for x in xs %}{{ loop.index }}{{ loop.index0 }}{{ loop.first }}{{ loop.last }}{{ loop.length }}{{ loop.revindex }}{{ loop.previtem }}{{ loop.nextitem }}{{ loop.cycle('a', 'b') }};{% endfor %}{% for x in [] %}no{% else %}empty{% endfor %}{% for k, v in {'a': 1}.items() %}{{ k }}={{ v }}{% endfor %}{% for x in xs if x > 1 %}{{ x }}{{ loop.length }}{% endfor %}",
       .variables = "{\"xs\": [1, 2, 3]}",
       .expected = "10TrueFalse332a;21FalseFalse3213b;32FalseTrue312a;emptya=12232"},
      {.name = "scopes",
       .source = "{% set y = 0 %}{% for x in [1,2] %}{{ y }}{% set y = x %}{{ y }}{% endfor %}{{ y }}|{% set ns = namespace(n=0) %}{% for x in [1,2,3] %}{% set ns.n = ns.n + x %}{% endfor %}{{ ns.n }}|{% if true %}{% set z = 5 %}{% endif %}{{ z }}|{% with a = 1 %}{{ a }}{% endwith %}{{ a }}",
       .variables = "{}",
       .expected = "01020|6|5|1"},
      {.name = "macros",
       .source = "{% macro m(a, b='B') %}[{{ a }}{{ b }}{{ varargs }}{{ kwargs }}]{% endmacro %}{{ m(1) }}{{ m(1, 2, 3, k=4) }}{{ m(b=5, a=6) }}{% macro w() %}<{{ caller('x') }}>{% endmacro %}{% call(v) w() %}in{{ v }}{% endcall %}",
       .variables = "{}",
       .expected = "[1B(){}][12(3,){'k': 4}][65(){}]<inx>"},
      {.name = "blocks",
       .source = "{% set t %}a{{ 1 }}b{% endset %}{{ t }}|{% set u | upper %}low{% endset %}{{ u }}|{% filter upper %}abc{% endfilter %}|{% raw %}{{ x }}{% endraw %}|{# c #}x",
       .variables = "{}",
       .expected = "a1b|LOW|ABC|{{ x }}|x"},
      {.name = "whitespace",
       .source = "a  {%- if true -%}  b  {%- endif -%}  c\n{% if true %}\n  d\n{% endif %}\n  {{- 'e' -}}  \n{#- c -#}   f\n",
       .variables = "{}",
       .expected = "abc\n\n  d\nef"},
      {.name = "mutation",
       .source = "{% set l = [] %}{% set _ = l.append(1) %}{{ l }}{% set d = {} %}{% set _ = d.update({'a': 1}) %}{{ d }}{{ d.get('a') }}{{ d.get('b', 2) }}{{ xs.pop() }}{{ xs }}",
       .variables = "{\"xs\": [1, 2]}",
       .expected = "[1]{'a': 1}122[1]"},
      {.name = "attr_access",
       .source = "{{ m.content }}|{{ m['content'] }}|{{ m.missing }}|{{ m['missing'] }}|{{ m.items()|list }}|{{ l[5] }}|{{ m.keys()|list }}|{{ m.content.upper() }}",
       .variables = "{\"m\": {\"content\": \"hi\"}, \"l\": [1]}",
       .expected = "hi|hi|||[('content', 'hi')]||['content']|HI"},
      {.name = "unicode_crlf",
       .source = "a\x0d""\nb\xe2\x80\xa8""c{{ 'x\xe2\x80\xa9""y' }}",
       .variables = "{}",
       .expected = "a\nb\xe2\x80\xa8""cx\xe2\x80\xa9""y"},
      {.name = "trailing_newline_dropped_once",
       .source = "a\n\n",
       .variables = "{}",
       .expected = "a\n"},
      {.name = "crlf_normalised",
       .source = "a\r\nb\rc\r\n",
       .variables = "{}",
       .expected = "a\nb\nc"},
      {.name = "no_block_trimming",
       .source = "{% for x in xs %}\n  {{ x }}\n{% endfor %}\n",
       .variables = "{\"xs\": [1, 2]}",
       .expected = "\n  1\n\n  2\n"},
      {.name = "raise_exception_in_untaken_branch",
       .source = "{% if false %}{{ raise_exception('no') }}{% endif %}ok",
       .variables = "{}",
       .expected = "ok"},
      {.name = "unknown_filter_in_untaken_branch",
       .source = "{% if false %}{{ x|from_json }}{% endif %}ok{{ 1 if true else y|nosuch }}",
       .variables = "{}",
       .expected = "ok1"},
      {.name = "undefined_is_falsy_and_empty",
       .source = "[{{ nope }}]{% if nope %}t{% else %}f{% endif %}{{ nope|length }}{{ nope is defined }}{{ m.x is defined }}",
       .variables = "{\"m\": {}}",
       .expected = "[]f0FalseFalse"},
      {.name = "messages_dict_access",
       .source = "{% for m in messages %}{{ m.role }}:{{ m['content'] }}{% if not loop.last %}\n{% endif %}{% endfor %}",
       .variables = "{\"messages\": [{\"role\": \"user\", \"content\": \"hi\"}, {\"role\": \"assistant\", \"content\": \"yo\"}]}",
       .expected = "user:hi\nassistant:yo"},
      {.name = "recursive_loop",
       .source = "{% for n in tree recursive %}{{ n.name }}{% if n.kids %}({{ loop(n.kids) }}){% endif %}{% endfor %}",
       .variables = "{\"tree\": [{\"name\": \"a\", \"kids\": [{\"name\": \"b\"}, {\"name\": \"c\"}]}, {\"name\": \"d\"}]}",
       .expected = "a(bc)d"},
      {.name = "round_half_even_like_python",
       .source = "{{ 2.5|round }} {{ 3.5|round }} {{ 2.675|round(2) }} {{ 2|round }} {{ 1234.5|round(-1) }} {{ 2.5|round(0, 'floor') }} {{ 2.1|round(0, 'ceil') }}",
       .variables = "{}",
       .expected = "2.0 4.0 2.67 2 1230.0 2.0 3.0"},
      // tojson, safe and escape give Markup: + and % then escape plain text.
      {.name = "markup_combinations",
       .source = "{{ '<a>' + x|tojson }}|{{ x|tojson + \"'\" }}|{{ x|tojson ~ '<' }}|{{ ('<b>'|safe).replace('b', '<i>') }}|{{ ('%s'|safe) % '<' }}|{{ '<'|e }}|{{ ('<'|e)|e }}|{{ ('a'|safe).upper() + '&' }}|{{ ('x'|safe)[0] + '<' }}|{{ ('x'|safe)|trim + '<' }}|{{ ('x'|safe)|join + '<' }}",
       .variables = "{\"x\": {\"k\": \"<\"}}",
       .expected = "&lt;a&gt;{\"k\": \"\\u003c\"}|{\"k\": \"\\u003c\"}&#39;|{\"k\": \"\\u003c\"}<|<&lt;i&gt;>|&lt;|&lt;|&lt;|A&amp;|x&lt;|x&lt;|x<"},
      {.name = "string_escapes",
       .source = "{{ 'a\\tb\\u00e9\\x41\\\\' }}{{ \"q\\\"\" }}",
       .variables = "{}",
       .expected = "a\tbéA\\q\""},
  };
  for (const auto& c : cases) {
    // All the cases share one EXPECT line, so the case name is the only way a failure shows which
    // row broke.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render(c.source, c.variables), c.expected);
  }
}

// Lists are shared by reference: a template that appends to the list of a
// variable sees the change through every name, as in Python; the caller's
// JSON is never touched.
TEST(JinjaRender, MutationIsSharedInsideButNotOutside) {
  // vars is const and passed to both renders below; this is what lets the test check that the
  // renders leave it untouched.
  const Json vars = parse_json(R"({"xs": [1]})");
  // ys = xs binds a second name to the same list, so appending through ys must show up when xs is
  // printed.
  const auto t = Template::compile("{% set ys = xs %}{% set _ = ys.append(2) %}{{ xs }}");
  EXPECT_EQ(t->render(vars), "[1, 2]");
  // The second render prints [1, 2] again, not [1, 2, 2]: the append made by the first render must
  // not carry over into the next render of the same template.
  EXPECT_EQ(t->render(vars), "[1, 2]");
  // The caller's JSON still holds only 1 after two appends, so the list the template appends to is
  // not the caller's value.
  EXPECT_EQ(dump_json(vars), R"({"xs": [1]})");
}

TEST(JinjaRender, RandomDrawsRepeatFromRenderToRender) {
  // range(1000)|random and lipsum both draw random values, yet the test requires the same text
  // from every render.
  const auto t = Template::compile("{{ range(1000)|random }} {{ lipsum(2, false) }}");
  const std::string first = t->render(Json::object());
  EXPECT_EQ(t->render(Json::object()), first);
  // A separate compile of the same text must also give the same draws, so the outcome may not
  // depend on which compiled object renders it.
  EXPECT_EQ(Template::compile("{{ range(1000)|random }} {{ lipsum(2, false) }}")->render(Json::object()), first);
}

TEST(JinjaRender, CompileCachedReturnsTheSameTemplateForTheSameText) {
  const auto a = Template::compile_cached("{{ 1 }}x");
  // The concatenation builds its text at run time as a separate string with the same contents, so
  // the pointers match only if the cache looks templates up by content rather than by address.
  const auto b = Template::compile_cached(std::string("{{ 1 }}") + "x");
  EXPECT_EQ(a.get(), b.get());
  // Text that differs by a single character must yield a different compiled template.
  EXPECT_NE(Template::compile_cached("{{ 2 }}x").get(), a.get());
  EXPECT_EQ(a->render(Json::object()), "1x");
}

// One compiled template serves many threads; the cache is shared.
TEST(JinjaRender, ConcurrentRendersOfOneTemplate) {
  // The namespace adds 1 + 2 + 3 into ns.n, so each render must print 6; a write to ns.n that
  // leaked between renders on different threads would show up as a larger sum.
  const std::string source =
      "{% set ns = namespace(n=0) %}{% for x in xs %}{% set ns.n = ns.n + x %}{% endfor %}{{ ns.n }}";
  std::vector<std::thread> threads;
  std::vector<std::string> results(8);
  for (size_t t = 0; t < results.size(); ++t) {
    // t is captured by value so each thread keeps its own index; results is captured by reference,
    // but each thread writes only its own slot.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Every one of the 200 iterations goes back through compile_cached, so the threads contend
        // on the cache lookup as well as on rendering; only the last result of each thread is kept
        // and checked.
        results[t] = Template::compile_cached(source)->render(parse_json(R"({"xs": [1, 2, 3]})"));
      }
    });
  }
  // All threads must be joined before results is read; otherwise the checks would race with
  // threads that are still writing.
  for (auto& th : threads) th.join();
  for (const auto& r : results) EXPECT_EQ(r, "6");
}

// What renders read of the compiled template (a constant dict literal, the
// names, the output length of an earlier render) is never written by them:
// each thread changes its own dict and prints its own length.
TEST(JinjaRender, ConcurrentRendersShareNoValues) {
  // The dict literal is built into the compiled template, and each render adds its own key t to d.
  // For example, thread 3 renders with t = 30 and must print "a=1;b=2;t=30;" followed by 30 x's; a
  // leftover key or another thread's count would mean the literal's dict was shared between
  // renders.
  const auto t = Template::compile(
      "{% set d = {'a': 1, 'b': 2} %}{% set _ = d.update({'t': t}) %}"
      "{% for k in d %}{{ k }}={{ d[k] }};{% endfor %}{{ 'x' * t }}");
  std::vector<std::thread> threads;
  std::vector<std::string> results(8);
  for (size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] {
      // A new variables object is built each round, carrying this thread's number i * 10 as t.
      for (int round = 0; round < 200; ++round) results[i] = t->render(Json{{"t", i * 10}});
    });
  }
  for (auto& th : threads) th.join();
  // Each result is checked against its own thread's value, so output produced on one thread but
  // stored for another would fail here.
  for (size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i], "a=1;b=2;t=" + std::to_string(i * 10) + ";" + std::string(i * 10, 'x'));
  }
}

// Printing and serialising mark the lists and dicts they are inside (to
// find a value that holds itself): renders on many threads, of one compiled
// template (dict literals shaped at compile time) over one shared JSON
// variable, each mark only their own values. The thread sanitizer build
// checks that nothing shared is written.
TEST(JinjaRender, ConcurrentRendersMarkOnlyTheirOwnValues) {
  // The template builds values that hold themselves: l appends itself and prints as [...], and
  // ns.me = ns prints as <Namespace {...}>. Printing them requires marking the values in progress,
  // and that marking is what the threads must keep to their own values.
  const auto t = Template::compile(
      "{% set d = {'a': 1, 'b': [t, 2]} %}{% set l = [d, d, [d]] %}{% set _ = l.append(l) %}{{ l }}|"
      "{{ [d, d]|tojson }}|{{ {'k': 'v', 'n': none}|tojson }}|{{ xs }}|{% set _ = xs.copy() %}"
      "{{ [xs, xs]|tojson }}|{{ xs|string }}|{% set ns = namespace(x=t) %}{% set ns.me = ns %}{{ ns }}");
  // xs is one JSON value that all eight threads read through pointers, so any mark written on it
  // during printing would be shared.
  const Json xs = parse_json(R"([{"p": [1, "two"]}, 3])");
  std::vector<std::thread> threads;
  std::vector<std::string> results(8);
  for (size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] {
      // n lives on this thread's stack for the whole loop, so the pointer stored in variables
      // stays valid across all 100 renders.
      const Json n(i);
      // VariableViews pairs each name with a pointer to a Json rather than a Json value, which is
      // why xs can be shared between threads without the test copying it.
      const Template::VariableViews variables = {{"t", &n}, {"xs", &xs}};
      for (int round = 0; round < 100; ++round) results[i] = t->render(variables);
    });
  }
  for (auto& th : threads) th.join();
  for (size_t i = 0; i < results.size(); ++i) {
    // d is the Python repr of the dict as the template built it, with this thread's number i in
    // its list; it is repeated three times below because l holds d twice and then again inside a
    // list.
    const std::string d = "{'a': 1, 'b': [" + std::to_string(i) + ", 2]}";
    // The same dict as tojson writes it, with double-quoted keys, for the [d, d]|tojson part of
    // the output.
    const std::string d_json = "{\"a\": 1, \"b\": [" + std::to_string(i) + ", 2]}";
    // (Jinja2's text.)
    EXPECT_EQ(results[i], "[" + d + ", " + d + ", [" + d + "], [...]]|[" + d_json + ", " + d_json +
                              R"(]|{"k": "v", "n": null}|[{'p': [1, 'two']}, 3]|[[{"p": [1, "two"]}, 3], )"
                              R"([{"p": [1, "two"]}, 3]]|[{'p': [1, 'two']}, 3]|<Namespace {'x': )" +
                              std::to_string(i) + ", 'me': <Namespace {...}>}>");
  }
}

}  // namespace
}  // namespace tavllm::jinja
