// The work budget of a render: short templates that would loop for hours or
// allocate gigabytes are refused with an error naming the limit, results
// known without the work (nothing repeated) are given at once, and real chat
// templates stay far below both limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/files.h"
#include "core/json.h"
#include "promptcraft/chat_template.h"
#include "promptcraft/jinja/budget.h"
#include "promptcraft/jinja/builtins.h"
#include "promptcraft/jinja/errors.h"
#include "promptcraft/jinja/str_methods.h"
#include "promptcraft/jinja/template.h"

namespace tavllm::jinja {
namespace {

namespace stdfs = std::filesystem;

// The message of the error rendering `source` raises, or "" when it renders.
std::string refusal(const std::string& source) {
  // Only TemplateRuntimeError is caught: an error of any other type escapes and fails the calling
  // test, so a case stopped for another reason does not pass as a refusal.
  try {
    // Each call compiles afresh and renders with an empty object, so the template sees no
    // variables and every large value has to be built inside its source.
    Template::compile(source)->render(Json::object());
  } catch (const TemplateRuntimeError& e) {
    // Callers check the message, not the type: they search it for the wording of the limit that
    // was reached.
    return e.what();
  }
  // An empty result means the render finished; a caller that searches it for a limit's wording
  // then fails its expectation.
  return "";
}

// Limits of this thread for the runaway cases: the same checks as at the
// full limits, at a fraction of the work (sanitizer builds run a step many
// times slower).
struct SmallerBudget {
  // Five million steps keep each runaway loop short; the expected messages in the runaway test are
  // built from this constant, so changing it keeps them in step.
  static constexpr int64_t kSteps = 5'000'000;
  // 64 shifted left by 20 is 67108864 bytes, a quarter of the 268435456-byte full limit that
  // TheFullByteLimitIsNamed expects in its message.
  static constexpr uint64_t kBytes = uint64_t{64} << 20;
  // The limits are set for the current thread only, and last as long as the object does.
  SmallerBudget() { RenderBudget::limit_thread(kSteps, kBytes); }
  // Passing zeros on destruction ends the smaller limits with the scope of the object, so whatever
  // runs after it on this thread renders at the full limits again.
  ~SmallerBudget() { RenderBudget::limit_thread(0, 0); }
};

// Running out of the full step limit takes seconds (minutes under the
// sanitizers), so only the byte limit, which refuses before any work, is run
// at its full size.
TEST(JinjaBudget, TheFullByteLimitIsNamed) {
  // Three billion bytes of text exceed 268435456, so the refusal comes from the size check before
  // any character is written, which keeps this test fast even at the full limit.
  EXPECT_NE(refusal("{{ 'a' * 3000000000 }}").find("limit of 268435456 bytes"), std::string::npos);
}

// Each row pairs a template with the wording of the limit it must reach; rows given `any` accept
// either limit, because steps or bytes may run out first depending on how the work is charged.
TEST(JinjaBudget, RunawayTemplatesAreRefusedNamingTheLimit) {
  // Declared first, so every row below renders at the smaller limits and the messages name 5000000
  // steps and 67108864 bytes.
  const SmallerBudget smaller;
  // With kSteps at 5000000 this reads "limit of 5000000 evaluation steps".
  const std::string steps = "limit of " + std::to_string(SmallerBudget::kSteps) + " evaluation steps";
  // With kBytes at 64 << 20 this reads "limit of 67108864 bytes".
  const std::string bytes = "limit of " + std::to_string(SmallerBudget::kBytes) + " bytes";
  // The prefix that both messages share, for rows where either limit may be reached first.
  const std::string any = "template rendering exceeded its limit of ";
  struct Case {
    const char* name;
    const char* source;
    // Refers to one of the three strings declared above, which live until the end of the test,
    // longer than the array that holds the references.
    const std::string& limit;
  };
  // Counts such as 2000000000 for a width or 100000 iterations over a ten-million-character text
  // are far beyond either limit, so each row would take hours or gigabytes if it were attempted
  // rather than refused.
  const Case cases[] = {
      {"text repeated", "{{ 'a' * 3000000000 }}", bytes},
      {"text repeated, count first", "{{ 3000000000 * 'ab' }}", bytes},
      {"list repeated", "{{ [0] * 100000000 }}", bytes},
      {"list of texts repeated", "{{ ['x' * 1000] * 300000 }}", bytes},
      {"nested range loops", "{% for i in range(1000000) %}{% for j in range(1000000) %}{% endfor %}{% endfor %}", steps},
      {"nested loops over one range",
       "{% set r = range(1000) %}{% for i in r %}{% for j in r %}{% for k in r %}{% endfor %}{% endfor %}{% endfor %}",
       steps},
      {"macro fanning out",
       "{% macro f(n) %}{% if n > 0 %}{{ f(n - 1) }}{{ f(n - 1) }}{% endif %}{% endmacro %}{{ f(40) }}", steps},
      {"text doubled",
       "{% set ns = namespace(s='a') %}{% for i in range(40) %}{% set ns.s = ns.s ~ ns.s %}{% endfor %}{{ ns.s|length }}",
       bytes},
      {"text doubled by +",
       "{% set ns = namespace(s='a') %}{% for i in range(40) %}{% set ns.s = ns.s + ns.s %}{% endfor %}", bytes},
      {"list doubled by extend",
       "{% set l = [1] %}{% for i in range(40) %}{% set _ = l.extend(l) %}{% endfor %}", bytes},
      {"big text copied in a loop",
       "{% set s = 'a' * 10000000 %}{% for i in range(100000) %}{% set t = s %}{% endfor %}", bytes},
      {"shared lists printed", "{% set ns = namespace(l=[1]) %}{% for i in range(40) %}{% set ns.l = [ns.l, ns.l] %}{% endfor %}{{ ns.l }}",
       steps},
      {"center filter", "{{ 'a'|center(2000000000) }}", bytes},
      {"center method", "{{ 'a'.center(2000000000) }}", bytes},
      {"ljust", "{{ 'a'.ljust(2000000000, '\u00e9') }}", bytes},
      {"rjust", "{{ 'a'.rjust(2000000000) }}", bytes},
      {"indent", "{{ 'a\nb'|indent(2000000000) }}", bytes},
      {"indent with text", "{{ ('a\n' * 1000000)|indent('x' * 1000) }}", bytes},
      {"zfill", "{{ '1'.zfill(2000000000) }}", bytes},
      {"expandtabs", "{{ '\t'.expandtabs(2000000000) }}", bytes},
      {"printf width", "{{ '%2000000000s' % 'a' }}", bytes},
      {"printf star width", "{{ '%*d' % (2000000000, 1) }}", bytes},
      {"printf precision", "{{ '%.2000000000f' % 1.0 }}", bytes},
      {"printf integer precision", "{{ '%.2000000000d' % 1 }}", bytes},
      {"format width", "{{ '{:2000000000}'.format('a') }}", bytes},
      {"format grouped zeros", "{{ '{:02000000000,}'.format(1) }}", bytes},
      {"format float width", "{{ '{:>2000000000.1f}'.format(1.5) }}", bytes},
      {"format float precision", "{{ '{:.2000000000f}'.format(1.5) }}", bytes},
      {"tojson indent", "{{ [[[1]]]|tojson(indent=2000000000) }}", bytes},
      {"replace growing", "{{ ('a' * 100000).replace('a', 'b' * 10000) }}", bytes},
      {"replace of empty", "{{ ('a' * 100000).replace('', 'b' * 10000) }}", bytes},
      {"join separator", "{{ range(1000000)|join('x' * 1000) }}", bytes},
      {"batch fill", "{{ [1]|batch(2000000000, 0)|list }}", bytes},
      {"slice count", "{{ [1]|slice(2000000000)|list }}", bytes},
      {"lipsum", "{{ lipsum(10000, false, 900000, 1000000) }}", steps},
      {"unique of many", "{{ range(1000000)|unique|list|length }}", steps},
      // Filters and methods charge their results and working lists as they
      // grow, and the texts they read.
      {"indent of many lines", "{{ ('\n' * 40000000)|indent(0)|length }}", any},
      {"wordwrap of many words", "{{ ('a ' * 20000000)|wordwrap(1, break_on_hyphens=false)|length }}", any},
      {"wordwrap of hyphenated words", "{{ ('a-' * 20000000)|wordwrap(1)|length }}", any},
      {"urlize of many words", "{{ ('a ' * 20000000)|urlize|length }}", any},
      {"pprint of long texts", "{{ (['x ' * 1000000] * 30)|pprint|length }}", any},
      {"split into many parts", "{{ ('a,' * 10000000).split(',')|length }}", bytes},
      {"split at white space", "{{ ('a ' * 10000000).split()|length }}", bytes},
      {"splitlines", "{{ ('\n' * 10000000).splitlines()|length }}", bytes},
      {"lists held", "{% set l = range(1000000)|list %}{% set m = l|list %}{% set n = m|list %}", bytes},
      {"dict from keys", "{% set d = {}.fromkeys(range(1000000)) %}{% set e = {}.fromkeys(range(1000000)) %}", bytes},
      {"list popped from the front",
       "{% set l = range(100000)|list %}{% for i in range(100000) %}{% set _ = l.pop(0) %}{% endfor %}", steps},
      {"length of a long text again and again",
       "{% set s = 'a' * 10000000 %}{% for i in range(100000) %}{% if s|length > 0 %}{% endif %}{% endfor %}", steps},
      {"long texts compared again and again",
       "{% set s = 'a' * 10000000 %}{% set t = 'a' * 10000000 %}{% for i in range(100000) %}"
       "{% if s == t %}{% endif %}{% endfor %}",
       steps},
      {"long text searched again and again",
       "{% set s = 'a' * 10000000 %}{% for i in range(100000) %}{% if 'b' in s or s.find('b') > 0 %}{% endif %}"
       "{% endfor %}",
       steps},
      {"long needle in a long text again and again",
       "{% set s = 'a' * 4000000 %}{% set t = 'a' * 2000000 ~ 'b' %}{% for i in range(100000) %}"
       "{% if t in s %}{% endif %}{% endfor %}",
       steps},
      {"long needles searched for in many ways",
       "{% set s = 'a' * 4000000 %}{% set t = 'a' * 2000000 ~ 'b' %}{% set u = 'b' ~ 'a' * 2000000 %}"
       "{% for i in range(100000) %}{{ s.rfind(u) }}{{ s.count(t) }}{{ s.split(t)|length }}{{ s.rsplit(t)|length }}"
       "{{ s.replace(t, '')|length }}{{ s.partition(t)|length }}{{ s.find(t, 1) }}{% endfor %}",
       any},
      {"tojson escaping", "{{ ('<' * 30000000)|tojson|length }}", bytes},
      {"escape", "{{ ('<' * 30000000)|e|length }}", bytes},
      // A spread is charged by its items at every call, before they are
      // copied, whatever the call does with them.
      {"spread into loop.cycle", "{% set l = range(100000)|list %}{% for i in range(10000) %}{{ loop.cycle(*l) }}{% endfor %}",
       steps},
      {"spread into str.format", "{% set l = range(100000)|list %}{% for i in range(10000) %}{{ '{}'.format(*l) }}{% endfor %}",
       steps},
      {"spread into cycler", "{% set l = range(100000)|list %}{% for i in range(10000) %}{{ cycler(*l).current }}{% endfor %}",
       steps},
      {"spread into a macro",
       "{% macro m() %}{{ varargs|length }}{% endmacro %}{% set l = range(100000)|list %}"
       "{% for i in range(10000) %}{{ m(*l) }}{% call m(*l) %}{% endcall %}{% endfor %}",
       steps},
      {"spread of a text", "{% set s = 'a' * 100000 %}{% for i in range(10000) %}{{ loop.cycle(*s) }}{% endfor %}", any},
      {"spread into a filter and a test",
       "{% set l = range(100000)|list %}{% for i in range(10000) %}{{ '%s'|format(*l[:1]) }}{{ 1 is number(*l[:0]) }}"
       "{{ 1|default(*l[:1]) }}{{ l|join(*l[:1])|length }}{% endfor %}",
       any},
      {"keywords spread into dict",
       "{% set d = {}.fromkeys(range(100000)|map('string'), 1) %}{% for i in range(10000) %}{{ dict(**d)|length }}{% endfor %}",
       any},
      {"keywords spread into a macro",
       "{% macro m() %}{{ kwargs|length }}{% endmacro %}{% set d = {}.fromkeys(range(100000)|map('string'), 1) %}"
       "{% for i in range(10000) %}{{ m(**d) }}{% endfor %}",
       any},
      // Widths and precisions are charged before the text is made.
      {"format precision past the budget", "{{ '{:.60000000f}'.format(1.5)|length }}", bytes},
      {"format nested width", "{{ '{:{}}'.format(1, 2000000000) }}", bytes},
      {"format nested precision", "{{ '{:.{}e}'.format(1.5, 2000000000) }}", bytes},
      {"format filter precision", "{{ '%.2000000000f'|format(1.5) }}", bytes},
      {"wordwrap of one long word", "{{ ('a' * 30000000)|wordwrap(1)|length }}", any},
      {"long text reversed again and again",
       "{% set s = 'a' * 10000000 %}{% for i in range(100) %}{% set t = s[::-1] %}{% endfor %}", bytes},
  };
  // Rows run in order on the same thread at the smaller limits; each render starts from a fresh
  // budget, so one row's spending does not push the next one over.
  for (const auto& c : cases) {
    // Names the row in any failure, since many sources are long and look alike.
    SCOPED_TRACE(c.name);
    const std::string message = refusal(c.source);
    // A finished render gives an empty message, which fails here just as a refusal naming the
    // other limit does.
    EXPECT_NE(message.find(c.limit), std::string::npos) << message;
  }
}

// Python gives these at once; so does the engine, whatever the count.
TEST(JinjaBudget, NothingRepeatedIsNothing) {
  struct Case {
    const char* source;
    const char* expected;
  };
  // Nothing repeated costs nothing: an empty text or list times any count, or anything times zero
  // or a negative count, is empty at once, so 'ab' * -3 gives '' and () * 9000000000 gives (). In
  // the range row, 9223372036854775800, 803 and 806 are produced; the next value,
  // 9223372036854775809, would exceed the largest int64, 9223372036854775807, so the range has to
  // stop without computing it.
  const Case cases[] = {
      {"{{ 4 ** 19 * [] | list }}", "[]"},
      {"{{ 100000000 * [] }}", "[]"},
      {"{{ '' * 3000000000 }}|{{ 'ab' * -3 }}|{{ [1] * 0 }}|{{ () * 9000000000 }}", "||[]|()"},
      {"{{ 'ab' * 3 }}|{{ [1, 'x'] * 2 }}|{{ 'a'|center(5) }}|{{ '{:03,}'.format(1) }}|{{ '{:06,}'.format(1) }}",
       "ababab|[1, 'x', 1, 'x']|  a  |001|00,001"},
      {"{{ range(9223372036854775800, 9223372036854775807, 3)|list }}",
       "[9223372036854775800, 9223372036854775803, 9223372036854775806]"},
  };
  // No SmallerBudget here: these rows show that huge counts succeed at the full limits when
  // nothing is actually repeated, so any refusal fails the test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(Template::compile(c.source)->render(Json::object()), c.expected);
  }
}

// Long texts that fit the budget give Python's results: the filters walk
// them without lists of their pieces (quadratic work aside: striptags and
// wordwrap's pattern once took time or memory growing past the budget).
TEST(JinjaBudget, LongTextsWithinTheBudgetGiveTheirResults) {
  // Run at the smaller limits, so each row's result has to be reached within 5000000 steps and
  // 67108864 bytes.
  const SmallerBudget smaller;
  struct Case {
    const char* source;
    const char* expected;
  };
  // In the first row a million 'a' words wrapped at width 1 become a million lines joined by
  // 999999 newlines, 1999999 characters. In the indent row the first of the million 'x' lines
  // stays as it is and the other 999999 gain two spaces each: 2000000 + 1999998 = 3999998. A
  // precision of ten million gives '1.' and ten million digits, 10000002 characters.
  const Case cases[] = {
      {"{{ ('a ' * 1000000)|wordwrap(1)|length }}", "1999999"},
      {"{{ ('a-' * 100000)|wordwrap(3)|length }}", "299998"},
      {"{{ ('x\n' * 1000000)|indent(2)|length }}", "3999998"},
      {"{{ ('a b ' * 100000)|urlize|length }}", "400000"},
      {"{{ ('word ' * 20000)|pprint|length }}", "105336"},
      {"{{ ('<a>' * 1000000)|striptags|length }}|{{ ('<!--x-->' * 500000 ~ 'y')|striptags }}", "0|y"},
      {"{{ ('a,' * 100000).split(',')|length }}", "100001"},
      {"{{ ('a' * 1000000)|wordwrap(3, wrapstring='<>')|length }}:{{ ('\u00e9' * 100000)|wordwrap(7)|length }}", "1666666:114285"},
      {"{{ ('ab' * 1000000)[::-1][:5] }}:{{ ('\u00e9a' * 100000)[-2::-2][:3] }}:{{ ('ab' * 1000000)[3:9:2] }}", "babab:\u00e9\u00e9\u00e9:bbb"},
      // Digits past a double's exact expansion are zeros, written at once.
      {"{{ '{:.10000000f}'.format(1.5)|length }}:{{ ('%.10000000e' % -0.1)[-8:] }}:{{ ('{:.10000000%}'.format(0.5))[:6] }}",
       "10000002:0000e-01:50.000"},
  };
  // Each source is compiled and rendered once; a refusal throws out of the test rather than
  // comparing unequal.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(Template::compile(c.source)->render(Json::object()), c.expected);
  }
}

// first and last read one item of a list, however long, as l[0] does: a
// loop that asks for them again and again stays within a small budget.
TEST(JinjaBudget, FirstAndLastReadOneItem) {
  // The smaller limits are what give this test its point: walking the million items of l on each
  // of the 100000 iterations would run far past five million steps.
  const SmallerBudget smaller;
  // The sum is 100000 iterations of first 0 plus last 999999, which is 99999900000; the last
  // character of the long text is 'b', and the last of a dict is its last key, also 'b'.
  EXPECT_EQ(Template::compile("{% set l = range(1000000) %}{% set ns = namespace(n=0) %}"
                              "{% for i in range(100000) %}{% set ns.n = ns.n + l|first + l|last %}{% endfor %}"
                              "{{ ns.n }}:{{ ('a' * 10000000 ~ 'b')|last }}{{ {'a': 1, 'b': 2}|last }}")
                ->render(Json::object()),
            "99999900000:bb");
}

// Every built-in filter and str method on a large input built inside the
// template: each gives its result at the full budget (Python's, from Jinja2
// 3.1.6) or the budget's error ("!limit"; "!" and a kind for the engine's
// own refusals), in time and memory growing with the input, not faster
// (wordwrap cut a long word in quadratic time; case mapping, urlencode,
// float and int held many times their text). unique compares each item with
// those kept before it, so many distinct items run out of steps. Substring
// searches here are the plain kind; their worst cases have a table of their
// own.
TEST(JinjaBudget, EveryFilterAndStrMethodOnLargeInputs) {
  struct Case {
    // The first character sorts the row into filters or str methods and is dropped to get the name
    // checked against the sets below.
    const char* name;  // "|filter" or ".method"
    const char* source;
    const char* expected;
  };
  // Expected values are Python's where the input fits. Worked example: the |join row's 688888 is
  // the 488890 digits of 0 to 99999 (10 + 180 + 2700 + 36000 + 450000) plus 99999 separators of
  // two characters; |string adds the two brackets for 688890.
  const Case cases[] = {
      {"|abs", "{% set l = range(100000)|list %}{{ l|map('abs')|sum }}", "4999950000"},
      {"|attr", "{% set s = 'a' * 1000000 %}{{ s|attr('upper') is defined }}", "True"},
      {"|batch", "{% set l = range(100000)|list %}{{ l|batch(7, 0)|list|length }}", "14286"},
      {"|capitalize", "{% set s = 'a' * 1000000 %}{{ (s ~ 'B')|capitalize|length }}:{{ (u|default(s))|capitalize|last }}", "1000001:a"},
      {"|capitalize", "{% set u = '\\u00e9\\u03a3 \\u0390' * 300000 %}{{ u|capitalize|length }}:{{ (u|capitalize)[:6] }}", "1200000:Éς ΐéς"},
      {"|center", "{% set s = 'a' * 1000000 %}{{ s|center(3000000)|length }}", "3000000"},
      {"|count", "{% set s = 'a' * 1000000 %}{{ s|count }}", "1000000"},
      {"|d", "{{ nothing|d('a' * 1000000)|length }}", "1000000"},
      {"|default", "{{ nothing|default('a' * 1000000)|length }}", "1000000"},
      {"|dictsort", "{% set d = {}.fromkeys(range(100000), 'v') %}{{ (d|dictsort)[-1] }}", "(99999, 'v')"},
      {"|e", "{{ ('<a>' * 1000000)|e|length }}", "9000000"},
      {"|escape", "{{ ('\"&' * 1000000)|escape|length }}", "10000000"},
      {"|filesizeformat", "{% set s = 'a' * 1000000 %}{{ (s|length)|filesizeformat }}", "1.0 MB"},
      {"|first", "{% set s = 'a' * 1000000 %}{{ s|first }}{{ l|default(range(100000))|first }}", "a0"},
      {"|float", "{{ ('1' * 1000000)|float }}:{{ ('1' * 1000000 ~ 'x')|float(2) }}", "inf:2"},
      {"|forceescape", "{{ ('<' * 1000000)|forceescape|length }}", "4000000"},
      {"|format", "{% set s = 'a' * 1000000 %}{{ '%s|%s'|format(s, 1)|length }}", "1000002"},
      {"|groupby", "{% set l = range(100000)|list %}{{ l|map('string')|map('first')|list|groupby(0)|map(attribute='grouper')|join }}", "0123456789"},
      {"|indent", "{% set w = 'ab c-d ' * 200000 %}{{ w|replace(' ', '\\n')|indent(2)|length }}", "2199998"},
      {"|int", "{{ ('1' * 1000000)|int }}:{{ ('7' * 1000000 ~ '.5')|int }}", "0:0"},
      {"|items", "{% set d = {}.fromkeys(range(100000), 'v') %}{{ d|items|list|length }}", "100000"},
      {"|join", "{% set l = range(100000)|list %}{{ l|join(', ')|length }}", "688888"},
      {"|last", "{% set s = 'a' * 1000000 %}{{ l|default(range(100000)|list)|last }}", "99999"},
      {"|length", "{% set s = 'a' * 1000000 %}{{ s|length }}", "1000000"},
      {"|list", "{% set s = 'a' * 1000000 %}{{ s|list|length }}", "1000000"},
      {"|lower", "{% set u = '\\u00e9\\u03a3 \\u0390' * 300000 %}{{ (u|upper|lower)[::100000] }}", "é̈ é̈ é̈ é̈ é̈ é̈ "},
      {"|map", "{% set l = range(100000)|list %}{{ l|map('string')|map('length')|sum }}", "488890"},
      {"|max", "{% set l = range(100000)|list %}{{ l|max }}:{{ l|map('string')|max }}", "99999:99999"},
      {"|min", "{% set l = range(100000)|list %}{{ l|min }}:{{ l|map('string')|min }}", "0:0"},
      {"|pprint", "{% set l = range(100000)|list %}{{ l|pprint|length }}", "788889"},
      {"|random", "{% set l = range(100000)|list %}{{ l|random < 100000 }}", "True"},
      {"|reject", "{% set l = range(100000)|list %}{{ l|reject('odd')|list|length }}", "50000"},
      {"|rejectattr", "{% set l = range(100000)|list %}{{ l|map('string')|rejectattr('0', 'eq', '1')|list|length }}", "88889"},
      {"|replace", "{% set s = 'a' * 1000000 %}{{ s|replace('a', 'bc')|length }}:{{ s|replace('aa', 'b', 100)|length }}", "2000000:999900"},
      {"|reverse", "{% set s = 'a' * 1000000 %}{{ (s ~ 'b')|reverse|first }}:{{ l|default(range(100000))|reverse|first }}", "b:99999"},
      {"|round", "{% set l = range(100000)|list %}{{ l|map('round', 2)|sum }}", "4999950000"},
      {"|safe", "{% set s = 'a' * 1000000 %}{{ s|safe|length }}", "1000000"},
      {"|select", "{% set l = range(100000)|list %}{{ l|select('even')|list|length }}", "50000"},
      {"|selectattr", "{% set l = range(100000)|list %}{{ l|map('string')|selectattr('0', 'eq', '1')|list|length }}", "11111"},
      {"|slice", "{% set l = range(100000)|list %}{{ l|slice(3)|map('length')|join(',') }}", "33334,33333,33333"},
      {"|sort", "{% set l = range(100000)|list %}{{ (l|sort(reverse=true))[0] }}:{{ (l|map('string')|sort)[-1] }}", "99999:99999"},
      {"|string", "{% set l = range(100000)|list %}{{ l|string|length }}", "688890"},
      {"|striptags", "{{ ('<b>x</b> ' * 300000)|striptags|length }}", "599999"},
      {"|sum", "{% set l = range(100000)|list %}{{ l|sum }}", "4999950000"},
      {"|title", "{% set w = 'ab c-d ' * 200000 %}{{ (w|title)[:14] }}:{{ w|title|length }}", "Ab C-D Ab C-D :1400000"},
      {"|title", "{% set u = '\\u00e9\\u03a3 \\u0390' * 300000 %}{{ (u|title)[:8] }}:{{ u|title|length }}", "Éσ Ϊ́éς:1800000"},
      {"|tojson", "{% set l = range(100000)|list %}{{ l|tojson|length }}:{{ ('<' * 1000000)|tojson|length }}", "688890:6000002"},
      {"|trim", "{% set s = 'a' * 1000000 %}{{ ('  ' ~ s ~ ' x  ')|trim|length }}:{{ (s ~ 'b')|trim('a') }}", "1000002:b"},
      {"|truncate", "{% set w = 'ab c-d ' * 200000 %}{{ w|truncate(1000000)|length }}", "999997"},
      {"|unique", "{% set l = range(100000)|list %}{{ (l + l)|unique|list|length }}", "!limit"},
      {"|upper", "{% set u = '\\u00e9\\u03a3 \\u0390' * 300000 %}{{ u|upper|length }}", "1800000"},
      {"|urlencode", "{% set u = '\\u00e9\\u03a3 \\u0390' * 300000 %}{{ u|urlencode|length }}:{{ {'k': u, 'j': 'a b'}|urlencode|length }}", "6300000:5700008"},
      {"|urlize", "{{ ('abcdefghi ' * 100000)|urlize|length }}", "1000000"},
      {"|wordcount", "{% set w = 'ab c-d ' * 200000 %}{{ w|wordcount }}", "600000"},
      {"|wordwrap", "{% set s = 'a' * 1000000 %}{{ s|wordwrap(1)|length }}", "1999999"},
      {"|wordwrap", "{% set w = 'ab c-d ' * 200000 %}{{ w|wordwrap(5)|length }}", "1399999"},
      {"|xmlattr", "{% set s = 'a' * 1000000 %}{{ {'k': s, 'j': '<'}|xmlattr|length }}", "1000014"},
      {".capitalize", "{% set s = 'a' * 1000000 %}{{ s.capitalize()|length }}", "1000000"},
      {".casefold", "{% set u = '\\u00e9\\u03a3 \\u0390' * 300000 %}{{ u.casefold()|length }}", "1800000"},
      {".center", "{% set s = 'a' * 1000000 %}{{ s.center(2000000, '\\u00e9')|length }}", "2000000"},
      {".count", "{% set s = 'a' * 1000000 %}{{ s.count('a') }}:{{ s.count('aa') }}:{{ s.count('a', 10, -10) }}", "1000000:500000:999980"},
      {".encode", "{% set s = 'a' * 1000000 %}{{ s.encode() }}", "!NotImplementedError"},
      {".endswith", "{% set s = 'a' * 1000000 %}{{ s.endswith('aa') }}:{{ s.endswith(('b', 'a'), 5, -5) }}", "True:True"},
      {".expandtabs", "{{ ('\\ta' * 500000).expandtabs(3)|length }}", "1500001"},
      {".find", "{% set s = 'a' * 1000000 %}{{ (s ~ 'b').find('b') }}:{{ s.find('b') }}:{{ s.find('a', 999990) }}", "1000000:-1:999990"},
      {".format", "{% set s = 'a' * 1000000 %}{{ '{}:{:>5}'.format(s, 1)|length }}", "1000006"},
      {".format_map", "{% set s = 'a' * 1000000 %}{{ '{k}'.format_map({'k': s})|length }}", "1000000"},
      {".index", "{% set s = 'a' * 1000000 %}{{ (s ~ 'b').index('b') }}", "1000000"},
      {".isalnum", "{% set s = 'a' * 1000000 %}{{ s.isalnum() }}", "True"},
      {".isalpha", "{% set u = '\\u00e9\\u03a3 \\u0390' * 300000 %}{{ u.isalpha() }}", "False"},
      {".isascii", "{% set u = '\\u00e9\\u03a3 \\u0390' * 300000 %}{{ u.isascii() }}", "False"},
      {".isdecimal", "{{ ('1' * 1000000).isdecimal() }}", "True"},
      {".isdigit", "{{ ('1' * 1000000).isdigit() }}", "True"},
      {".isidentifier", "{% set s = 'a' * 1000000 %}{{ s.isidentifier() }}", "True"},
      {".islower", "{% set s = 'a' * 1000000 %}{{ s.islower() }}", "True"},
      {".isnumeric", "{{ ('1' * 1000000).isnumeric() }}", "True"},
      {".isprintable", "{% set s = 'a' * 1000000 %}{{ s.isprintable() }}", "True"},
      {".isspace", "{{ (' ' * 1000000).isspace() }}", "True"},
      {".istitle", "{% set w = 'ab c-d ' * 200000 %}{{ w.istitle() }}:{{ w.title().istitle() }}", "False:True"},
      {".isupper", "{% set s = 'a' * 1000000 %}{{ s.isupper() }}", "False"},
      {".join", "{% set l = range(100000)|list %}{{ ', '.join(l|map('string'))|length }}", "688888"},
      {".ljust", "{% set s = 'a' * 1000000 %}{{ s.ljust(2000000)|length }}", "2000000"},
      {".lower", "{% set u = '\\u00e9\\u03a3 \\u0390' * 300000 %}{{ u.lower()|length }}", "1200000"},
      {".lstrip", "{% set s = 'a' * 1000000 %}{{ s.lstrip()|length }}:{{ (s ~ 'b').lstrip('a') }}", "1000000:b"},
      {".maketrans", "{% set s = 'a' * 1000000 %}{{ s.maketrans('a', 'b')|length }}", "1"},
      {".partition", "{% set s = 'a' * 1000000 %}{{ (s ~ 'b' ~ s).partition('b')|map('length')|join(',') }}", "1000000,1,1000000"},
      {".removeprefix", "{% set s = 'a' * 1000000 %}{{ s.removeprefix('aaa')|length }}", "999997"},
      {".removesuffix", "{% set s = 'a' * 1000000 %}{{ s.removesuffix('aaa')|length }}", "999997"},
      {".replace", "{% set s = 'a' * 1000000 %}{{ s.replace('a', 'bb')|length }}:{{ s.replace('', '-', 5)|length }}", "2000000:1000005"},
      {".rfind", "{% set s = 'a' * 1000000 %}{{ ('b' ~ s).rfind('b') }}:{{ s.rfind('a') }}", "0:999999"},
      {".rindex", "{% set s = 'a' * 1000000 %}{{ ('b' ~ s).rindex('b') }}", "0"},
      {".rjust", "{% set s = 'a' * 1000000 %}{{ s.rjust(2000000)|length }}", "2000000"},
      {".rpartition", "{% set s = 'a' * 1000000 %}{{ (s ~ 'b' ~ s).rpartition('b')|map('length')|join(',') }}", "1000000,1,1000000"},
      {".rsplit", "{% set w = 'ab c-d ' * 200000 %}{{ w.rsplit()|length }}:{{ w.rsplit('-', 3)|length }}", "400000:4"},
      {".rstrip", "{% set s = 'a' * 1000000 %}{{ s.rstrip()|length }}:{{ ('b' ~ s).rstrip('a') }}", "1000000:b"},
      {".split", "{% set w = 'ab c-d ' * 200000 %}{{ w.split()|length }}:{{ w.split('-')|length }}", "400000:200001"},
      {".splitlines", "{{ ('ab\\r\\n' * 300000).splitlines()|length }}", "300000"},
      {".startswith", "{% set s = 'a' * 1000000 %}{{ s.startswith('aa') }}:{{ s.startswith(('b', 'a'), 5) }}", "True:True"},
      {".strip", "{% set s = 'a' * 1000000 %}{{ ('  ' ~ s ~ ' ').strip()|length }}", "1000000"},
      {".swapcase", "{% set u = '\\u00e9\\u03a3 \\u0390' * 300000 %}{{ u.swapcase()|length }}:{{ u.swapcase()[:4] }}", "1800000:Éς Ι"},
      {".title", "{% set u = '\\u00e9\\u03a3 \\u0390' * 300000 %}{{ u.title()|length }}:{{ u.title()[:8] }}", "1800000:Éς Ϊ́éς"},
      {".translate", "{% set s = 'a' * 1000000 %}{{ s.translate({97: 'xy'})|length }}", "2000000"},
      {".upper", "{% set u = '\\u00e9\\u03a3 \\u0390' * 300000 %}{{ u.upper()|length }}", "1800000"},
      {".zfill", "{{ ('-' ~ '1' * 1000000).zfill(2000000)|length }}", "2000000"},
      {"|capitalize", "{{ ('a' * 40000000)|capitalize|length }}", "!limit"},
      {"|title", "{{ ('ab ' * 12000000)|title|length }}", "!limit"},
      {"|float", "{{ ('1' * 40000000)|float }}", "!limit"},
      {"|int", "{{ ('1' * 40000000)|int }}", "!limit"},
      {"|urlencode", "{{ ('\\u00ff' * 12000000)|urlencode|length }}", "!limit"},
      {"|urlencode", "{{ {'k': '\\u00ff' * 12000000}|urlencode|length }}", "!limit"},
      {".casefold", "{{ ('\\u0390' * 12000000).casefold()|length }}", "!limit"},
      {".upper", "{{ ('\\u0390' * 12000000).upper()|length }}", "!limit"},
      {".swapcase", "{{ ('\\u00e9\\u0390' * 6000000).swapcase()|length }}", "!limit"},
      {".lower", "{{ ('\\u0130' * 18000000).lower()|length }}", "!limit"},
      {".translate", "{{ ('a' * 1000000).translate({97: 'x' * 1000})|length }}", "!limit"},
  };
  // Every filter and str method of the engine has a row.
  const std::set<std::string> filters = {
      "abs", "attr", "batch", "capitalize", "center", "count", "d", "default", "dictsort", "e", "escape",
      "filesizeformat", "first", "float", "forceescape", "format", "groupby", "indent", "int", "items", "join",
      "last", "length", "list", "lower", "map", "max", "min", "pprint", "random", "reject", "rejectattr",
      "replace", "reverse", "round", "safe", "select", "selectattr", "slice", "sort", "string", "striptags", "sum",
      "title", "tojson", "trim", "truncate", "unique", "upper", "urlencode", "urlize", "wordcount", "wordwrap",
      "xmlattr"};
  // Both sets are compared whole with the row names, so a name listed here needs at least one row
  // above, and every row needs its name listed.
  const std::set<std::string> methods = {
      "capitalize", "casefold", "center", "count", "encode", "endswith", "expandtabs", "find", "format",
      "format_map", "index", "isalnum", "isalpha", "isascii", "isdecimal", "isdigit", "isidentifier", "islower",
      "isnumeric", "isprintable", "isspace", "istitle", "isupper", "join", "ljust", "lower", "lstrip",
      "maketrans", "partition", "removeprefix", "removesuffix", "replace", "rfind", "rindex", "rjust",
      "rpartition", "rsplit", "rstrip", "split", "splitlines", "startswith", "strip", "swapcase", "title",
      "translate", "upper", "zfill"};
  // Sets absorb names that have several rows, such as |capitalize with three.
  std::set<std::string> filters_seen, methods_seen;
  for (const auto& c : cases) {
    // c.name + 1 skips the leading '|' or '.', so "|abs" becomes "abs".
    const std::string name(c.name + 1);
    (c.name[0] == '|' ? filters_seen : methods_seen).insert(name);
  }
  // A misspelt row name or a listed name without a row fails one of these two comparisons.
  EXPECT_EQ(filters_seen, filters);
  EXPECT_EQ(methods_seen, methods);
  // Each listed name must also be known to the engine, so neither list can name a filter or method
  // that the engine lacks.
  for (const auto& f : filters) EXPECT_NE(find_filter(f), nullptr) << f;
  for (const auto& m : methods) EXPECT_TRUE(is_str_method(m)) << m;

  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    // The budget stops what it stops alike at a quarter of its bytes, at a
    // quarter of the cost: those rows run at the smaller budget.
    std::optional<SmallerBudget> smaller;
    // Only rows expected to reach the limit get the smaller limits; the optional is destroyed at
    // the end of each iteration, so the next row starts at the full limits.
    if (std::string_view(c.expected) == "!limit") smaller.emplace();
    std::string got;
    try {
      got = Template::compile(c.source)->render(Json::object());
    } catch (const TemplateRuntimeError& e) {
      // A message that starts with the budget's wording becomes "!limit" whichever limit was
      // reached; any other template error keeps its full message, so a mismatch shows it.
      got = std::string(e.what()).find("template rendering exceeded its limit of ") == 0 ? "!limit" : e.what();
    } catch (const Error& e) {
      // Other errors become "!" followed by their kind, as "!NotImplementedError" for the .encode
      // row. TemplateRuntimeError is handled by the clause before, so it never reaches this one.
      got = "!" + std::string(e.kind());
    }
    EXPECT_EQ(got, c.expected);
  }
}

// A pattern's work limit inside a filter ends the render with a template
// error, as the budget does.
TEST(JinjaBudget, PatternLimitsInFiltersAreTemplateErrors) {
  // Four million 'a' followed by '-b' make one word far longer than width 5 with a hyphen to break
  // at; the render must end with the budget's wording, since any other error escapes refusal and
  // fails the test.
  const std::string message = refusal("{{ ('a' * 4000000 ~ '-b')|wordwrap(5) }}");
  EXPECT_NE(message.find("template rendering exceeded"), std::string::npos) << message;
}

// Each render has the whole budget: a refused render leaves none of its
// spending behind, and renders that each use a good part of it all succeed.
TEST(JinjaBudget, EveryRenderStartsWithTheWholeBudget) {
  // A refused render comes first, so that if its charge were kept, the renders after it would
  // start with less.
  EXPECT_FALSE(refusal("{{ 'a' * 3000000000 }}").empty());
  // Compiled once and rendered five times: the budget belongs to each render, not to the compiled
  // template.
  const auto t = Template::compile("{% set s = 'a' * 50000000 %}{{ s|length }}");
  // If spending carried over, the five renders together would charge at least 250000000 bytes
  // before any other charge, close to the 268435456-byte limit named above.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(t->render(Json::object()), "50000000");
  // last_usage describes the most recent render alone; its bytes include at least the fifty
  // million characters of s.
  EXPECT_GE(RenderBudget::last_usage().bytes, 50000000u);
}

// A long conversation with tool calls and results.
Json long_conversation(int turns) {
  // The conversation opens with a single system message; each turn then adds a user question of
  // about 210 characters and either an answer or a tool round trip.
  Json messages = Json::array();
  messages.push_back({{"role", "system"}, {"content", "You are a helpful assistant."}});
  for (int i = 0; i < turns; ++i) {
    messages.push_back({{"role", "user"}, {"content", "Question " + std::to_string(i) + ": " + std::string(200, 'q')}});
    // On every fourth turn (i = 3, 7, 11 and so on) the assistant calls a tool instead of
    // answering, and a tool message with the matching id follows.
    if (i % 4 == 3) {
      // The call carries empty content, and its arguments are a JSON object rather than text.
      messages.push_back({{"role", "assistant"},
                          {"content", ""},
                          {"tool_calls",
                           {{{"type", "function"},
                             {"id", "call_" + std::to_string(i)},
                             {"function", {{"name", "get_weather"}, {"arguments", {{"city", "Paris"}}}}}}}}});
      // tool_call_id repeats the id call_i of the call just made, so templates that pair results
      // with their calls can match them.
      messages.push_back({{"role", "tool"}, {"tool_call_id", "call_" + std::to_string(i)}, {"content", "{\"t\": 18}"}});
    } else {
      // Plain answers are about 410 characters, twice the question, so the text to render grows
      // steadily with the number of turns.
      messages.push_back({{"role", "assistant"}, {"content", "Answer " + std::to_string(i) + ": " + std::string(400, 'a')}});
    }
  }
  return messages;
}

// The real chat templates of the test data use under a two-hundredth of the
// steps and a five-hundredth of the bytes over the differential suite's
// conversations, and under a tenth of either over a 500-message
// conversation with tool calls (the steps of templates that look back over
// the earlier messages grow with the square of their number).
TEST(JinjaBudget, RealTemplatesStayFarBelowTheLimits) {
  // Templates are read from models/templates under TAVLLM_LLAMA_CPP_DIR; when that directory is
  // absent the loop finds nothing and the test is skipped below.
  const stdfs::path templates = stdfs::path(TAVLLM_LLAMA_CPP_DIR) / "models" / "templates";
  Json conversations = parse_json(fs::read_file(stdfs::path(TAVLLM_TEST_DATA_DIR) / "jinja" / "conversations.json"));
  // 200 turns make the long conversation, whose tools are the list held under the file's "tools"
  // entry.
  conversations["long"] = {{"messages", long_conversation(200)}, {"tools", conversations["tools"]["tools"]}};
  // Maxima are kept apart because the long conversation is held to a tenth of each limit, while
  // the others must stay under a two-hundredth of the steps and a five-hundredth of the bytes.
  RenderBudget::Usage most_short;
  RenderBudget::Usage most_long;
  int rendered = 0;
  // Passing an error_code makes a missing directory yield no entries instead of throwing.
  std::error_code ec;
  for (const auto& entry : stdfs::directory_iterator(templates, ec)) {
    if (entry.path().extension() != ".jinja") continue;
    const std::string source = fs::read_file(entry.path());
    for (auto it = conversations.begin(); it != conversations.end(); ++it) {
      // Fresh options for each render, with fixed BOS and EOS texts for templates that print them.
      promptcraft::RenderChatTemplateOptions options;
      options.tools = it.value()["tools"];
      options.bos_token = "<s>";
      options.eos_token = "</s>";
      // A template that rejects a conversation throws; the error is ignored because only the
      // spending is measured.
      try {
        promptcraft::render_chat_template(source, it.value()["messages"], options);
      } catch (const Error&) {
        // a template refusing a conversation still spent what it spent
      }
      // Read after the render, whether it finished or threw, so a refused render counts as well.
      const RenderBudget::Usage used = RenderBudget::last_usage();
      RenderBudget::Usage& most = it.key() == "long" ? most_long : most_short;
      // Steps and bytes are maximised separately, so the largest of each may come from different
      // templates.
      most.steps = std::max(most.steps, used.steps);
      most.bytes = std::max(most.bytes, used.bytes);
      ++rendered;
    }
  }
  // Finding no .jinja file means the templates are absent, not that they stay within the limits.
  if (rendered == 0) GTEST_SKIP() << "llama.cpp templates not available";
  // Printed so that the margin left under each limit can be seen, not only whether the test
  // passed.
  std::cout << "largest real render: " << most_short.steps << " steps, " << most_short.bytes
            << " bytes; of 500 messages: " << most_long.steps << " steps, " << most_long.bytes << " bytes\n";
  EXPECT_LT(most_short.steps, RenderLimits::kBaseSteps / 200);
  EXPECT_LT(most_short.bytes, RenderLimits::kBaseBytes / 500);
  // Looser bounds for the long conversation, since templates that look back over earlier messages
  // spend steps growing with the square of the number of messages.
  EXPECT_LT(most_long.steps, RenderLimits::kBaseSteps / 10);
  EXPECT_LT(most_long.bytes, RenderLimits::kBaseBytes / 10);
}

}  // namespace
}  // namespace tavllm::jinja
