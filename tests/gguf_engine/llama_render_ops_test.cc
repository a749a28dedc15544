// llama.cpp's Jinja engine as patched by the bootstrap (patches/llama.cpp/):
// no template, value or argument makes an operation trap, overflow or leave
// its result undefined (each such case is the render's error, and the
// process renders on), and the text operations rebuilt to run in linear time
// give what they gave before.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <chat.h>
#include <jinja/bounds.h>

namespace tavllm::gguf {
namespace {

// What `expr` prints, rendered as a request is: "" for the prompt's other
// text, "error: <what>" for a failed render.
std::string printed(const std::string& body) {
  // Past two messages: llama.cpp's load probes render one.
  const std::string text = "{% if messages|length > 1 %}[" + body + "]{% endif %}";
  try {
    auto templates = common_chat_templates_init(nullptr, text, "<s>", "</s>");
    common_chat_templates_inputs inputs;
    for (const char* role : {"user", "assistant", "user"}) {
      common_chat_msg m;
      m.role = role;
      m.content = "Hi";
      inputs.messages.push_back(m);
    }
    const jinja::render_limits_scope limits({.steps = 10'000'000, .bytes = uint64_t{256} << 20});
    const std::string prompt = common_chat_templates_apply(templates.get(), inputs).prompt;
    const size_t open = prompt.find('[');
    const size_t close = prompt.rfind(']');
    return open == std::string::npos || close == std::string::npos ? prompt
                                                                   : prompt.substr(open + 1, close - open - 1);
  } catch (const jinja::bound_exceeded& e) {
    return std::string("bound: ") + e.what();
  } catch (const std::exception& e) {
    return std::string("error: ") + e.what();
  }
}

struct OpCase {
  const char* body;
  const char* printed;  // the whole text printed, or a part of the error after "error: "
};

void expect_cases(const std::vector<OpCase>& cases) {
  for (const OpCase& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string out = printed(c.body);
    const std::string expected = c.printed;
    if (expected.starts_with("error: ")) {
      EXPECT_TRUE(out.starts_with("error: ")) << out;
      EXPECT_NE(out.find(expected.substr(7)), std::string::npos) << out;
    } else {
      EXPECT_EQ(out, expected);
    }
  }
}

TEST(LlamaRenderOps, IntegerArithmeticIsExactOrAnError) {
  expect_cases({
      {"{{ 5 is divisibleby(0) }}", "error: integer division or modulo by zero"},
      {"{{ 6 is divisibleby(3) }}{{ 7 is divisibleby(3) }}", "TrueFalse"},
      {"{{ (-9223372036854775807 - 1) is divisibleby(-1) }}", "True"},
      {"{{ (-9223372036854775807 - 1) % -1 }}", "0"},
      {"{{ 5 % 0 }}", "error: integer division or modulo by zero"},
      // The engine's remainder keeps the dividend's sign, as it always has.
      {"{{ -7 % 3 }}|{{ 7 % -3 }}|{{ 7.5 % 2 }}", "-1|1|1.5"},
      {"{{ 9223372036854775807 + 1 }}", "error: integer overflow in addition"},
      {"{{ (-9223372036854775807 - 1) - 1 }}", "error: integer overflow in subtraction"},
      {"{{ 4611686018427387904 * 2 }}", "error: integer overflow in multiplication"},
      {"{{ (-9223372036854775807 - 1)|abs }}", "error: integer overflow in negation"},
      // Exact past 2**53, where a double is not.
      {"{{ 9007199254740993 + 0 }}|{{ 9223372036854775807 - 1 }}", "9007199254740993|9223372036854775806"},
      {"{{ 9223372036854775807 }}|{{ -9223372036854775807 - 1 }}", "9223372036854775807|-9223372036854775808"},
      {"{{ 1 / 0 }}", "inf"},
      {"{{ (1 / 0)|int }}", "error: cannot convert infinity to an integer"},
      {"{{ (4611686018427387904 * 4.0)|int }}", "error: cannot convert a number out of range to an integer"},
      {"{{ (1 / 0 - 1 / 0)|int }}", "error: cannot convert NaN to an integer"},
      {"{{ (2.5)|int }}|{{ (-2.5)|int }}", "2|-2"},
  });
}

TEST(LlamaRenderOps, RangesAndSlicesNeverStepPastTheirEnds) {
  expect_cases({
      {"{{ range(0, 9223372036854775807, 4611686018427387904)|tojson }}", "[0, 4611686018427387904]"},
      {"{{ range(9223372036854775807, 0, -4611686018427387904)|tojson }}",
       "[9223372036854775807, 4611686018427387903]"},
      {"{{ range(-9223372036854775807 - 1, 9223372036854775807, 9223372036854775807)|tojson }}",
       "[-9223372036854775808, -1, 9223372036854775806]"},
      {"{{ range(3)|tojson }}|{{ range(5, 0, -2)|tojson }}", "[0, 1, 2]|[5, 3, 1]"},
      {"{{ range(0, 1, 0) }}", "error: range() step argument must not be zero"},
      {"{{ 'abc'[1:9223372036854775807:9223372036854775807] }}", "b"},
      {"{{ 'abc'[::-9223372036854775807] }}", "c"},
      {"{{ 'abc'[-9223372036854775807 - 1:] }}|{{ 'abc'[:-9223372036854775807 - 1] }}", "abc|"},
      {"{{ [1, 2, 3][::9223372036854775807]|tojson }}|{{ [1, 2, 3][-9223372036854775807 - 1] }}", "[1]|"},
      {"{{ 'abcdef'[::2] }}|{{ 'abcdef'[::-2] }}|{{ [1, 2, 3, 4][1:-1]|tojson }}", "ace|fdb|[2, 3]"},
  });
}

// Sorting compares values of mixed kinds that order no consistent way: a
// merge sort stays within the items whatever the comparison says.
TEST(LlamaRenderOps, SortingMixedValuesStaysWithinTheItems) {
  std::string mixed = "[";
  for (int i = 0; i < 300; ++i) {
    mixed += (i ? ", " : "") + (i % 3 == 0 ? std::to_string(i) : i % 3 == 1 ? "'" + std::to_string(i * 7 % 300) + "'"
                                                                            : std::to_string(i) + ".5");
  }
  mixed += "]";
  const std::string out = printed("{{ (" + mixed + "|sort)|length }}");
  EXPECT_EQ(out, "300");
  expect_cases({
      {"{{ [3, 1, 2]|sort|tojson }}|{{ ['a', 'b']|sort(reverse=true)|tojson }}", "[1, 2, 3]|[\"b\", \"a\"]"},
      {"{% for k, v in {'b': 1, 'a': 2, 'c': 0}|dictsort %}{{ k }}{% endfor %}", "abc"},
      {"{% for k, v in {'b': 1, 'a': 2, 'c': 0}|dictsort(by='value') %}{{ k }}{% endfor %}", "cba"},
  });
}

// split, rsplit and replace search in linear time now; their results are
// Python's (and what the engine gave before), overlapping delimiters too.
TEST(LlamaRenderOps, TextSearchesGiveWhatTheyGaveBefore) {
  expect_cases({
      {"{{ 'a,b,,c'.split(',')|tojson }}", "[\"a\", \"b\", \"\", \"c\"]"},
      {"{{ 'a,b,c'.split(',', 1)|tojson }}|{{ 'a,b,c'.rsplit(',', 1)|tojson }}", "[\"a\", \"b,c\"]|[\"a,b\", \"c\"]"},
      {"{{ 'aaa'.split('aa')|tojson }}|{{ 'aaa'.rsplit('aa')|tojson }}", "[\"\", \"a\"]|[\"a\", \"\"]"},
      {"{{ 'aaaaa'.rsplit('aa', 1)|tojson }}|{{ 'aaaaa'.split('aa', 1)|tojson }}", "[\"aaa\", \"\"]|[\"\", \"aaa\"]"},
      {"{{ 'x--y--'.rsplit('--')|tojson }}|{{ '--'.split('--')|tojson }}", "[\"x\", \"y\", \"\"]|[\"\", \"\"]"},
      {"{{ 'a b'.split()|tojson }}|{{ 'abc'.split('abcd')|tojson }}", "[\"a\", \"b\"]|[\"abc\"]"},
      // A negative count is no limit, the least one too.
      {"{{ 'a,b'.split(',', -9223372036854775807 - 1)|tojson }}|{{ 'a,b'.rsplit(',', -1)|tojson }}",
       "[\"a\", \"b\"]|[\"a\", \"b\"]"},
      {"{{ 'a,b'.rsplit(',', -9223372036854775807 - 1)|tojson }}|{{ 'a,b'.split(',', 0)|tojson }}",
       "[\"a\", \"b\"]|[\"a,b\"]"},
      {"{{ 'aaaaa'.replace('aa', 'b') }}|{{ 'abc'.replace('', '-') }}", "bba|-a-b-c-"},
      {"{{ 'abab'.replace('ab', 'abab') }}|{{ 'abc'.replace('x', 'y') }}", "abababab|abc"},
      {"{{ 'ab' in 'xxab' }}|{{ 'aab' in 'aaaaaa' }}|{{ '' in 'a' }}", "True|False|True"},
      {"{{ ('  ' ~ '' ~ ' x ' ~ '' ~ '  ')|trim }}|{{ ('' ~ '')|trim }}|{{ ('xx' ~ 'ax')|trim('x') }}", "x||a"},
  });
}

// A message raised by a template is cut before it becomes the error.
TEST(LlamaRenderOps, RaisedMessagesAreCut) {
  const std::string out = printed("{{ raise_exception('\xc3\xa9' * 100000) }}");
  EXPECT_NE(out.find("Jinja Exception: \xc3\xa9\xc3\xa9"), std::string::npos);
  EXPECT_NE(out.find(" more bytes cut]"), std::string::npos);
  EXPECT_LT(out.size(), 8000u) << out.substr(0, 200);
  EXPECT_EQ(out.find("\xc3 ["), std::string::npos);  // never inside a character
  EXPECT_NE(printed("{{ raise_exception('short') }}").find("Jinja Exception: short"), std::string::npos);
}

}  // namespace
}  // namespace tavllm::gguf
