// The work budget of a render: short templates that would loop for hours or
// allocate gigabytes are refused with an error naming the limit, results
// known without the work (nothing repeated) are given at once, and real chat
// templates stay far below both limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/json.h"
#include "promptcraft/chat_template.h"
#include "promptcraft/jinja/budget.h"
#include "promptcraft/jinja/errors.h"
#include "promptcraft/jinja/template.h"

namespace tavllm::jinja {
namespace {

namespace stdfs = std::filesystem;

// The message of the error rendering `source` raises, or "" when it renders.
std::string refusal(const std::string& source) {
  try {
    Template::compile(source)->render(Json::object());
  } catch (const TemplateRuntimeError& e) {
    return e.what();
  }
  return "";
}

// Limits of this thread for the runaway cases: the same checks as at the
// full limits, at a fraction of the work (sanitizer builds run a step many
// times slower).
struct SmallerBudget {
  static constexpr int64_t kSteps = 5'000'000;
  static constexpr uint64_t kBytes = uint64_t{64} << 20;
  SmallerBudget() { RenderBudget::limit_thread(kSteps, kBytes); }
  ~SmallerBudget() { RenderBudget::limit_thread(0, 0); }
};

// Running out of the full step limit takes seconds (minutes under the
// sanitizers), so only the byte limit, which refuses before any work, is run
// at its full size.
TEST(JinjaBudget, TheFullByteLimitIsNamed) {
  EXPECT_NE(refusal("{{ 'a' * 3000000000 }}").find("limit of 268435456 bytes"), std::string::npos);
}

TEST(JinjaBudget, RunawayTemplatesAreRefusedNamingTheLimit) {
  const SmallerBudget smaller;
  const std::string steps = "limit of " + std::to_string(SmallerBudget::kSteps) + " evaluation steps";
  const std::string bytes = "limit of " + std::to_string(SmallerBudget::kBytes) + " bytes";
  const std::string any = "template rendering exceeded its limit of ";
  struct Case {
    const char* name;
    const char* source;
    const std::string& limit;
  };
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string message = refusal(c.source);
    EXPECT_NE(message.find(c.limit), std::string::npos) << message;
  }
}

// Python gives these at once; so does the engine, whatever the count.
TEST(JinjaBudget, NothingRepeatedIsNothing) {
  struct Case {
    const char* source;
    const char* expected;
  };
  const Case cases[] = {
      {"{{ 4 ** 19 * [] | list }}", "[]"},
      {"{{ 100000000 * [] }}", "[]"},
      {"{{ '' * 3000000000 }}|{{ 'ab' * -3 }}|{{ [1] * 0 }}|{{ () * 9000000000 }}", "||[]|()"},
      {"{{ 'ab' * 3 }}|{{ [1, 'x'] * 2 }}|{{ 'a'|center(5) }}|{{ '{:03,}'.format(1) }}|{{ '{:06,}'.format(1) }}",
       "ababab|[1, 'x', 1, 'x']|  a  |001|00,001"},
      {"{{ range(9223372036854775800, 9223372036854775807, 3)|list }}",
       "[9223372036854775800, 9223372036854775803, 9223372036854775806]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(Template::compile(c.source)->render(Json::object()), c.expected);
  }
}

// Long texts that fit the budget give Python's results: the filters walk
// them without lists of their pieces (quadratic work aside: striptags and
// wordwrap's pattern once took time or memory growing past the budget).
TEST(JinjaBudget, LongTextsWithinTheBudgetGiveTheirResults) {
  const SmallerBudget smaller;
  struct Case {
    const char* source;
    const char* expected;
  };
  const Case cases[] = {
      {"{{ ('a ' * 1000000)|wordwrap(1)|length }}", "1999999"},
      {"{{ ('a-' * 100000)|wordwrap(3)|length }}", "299998"},
      {"{{ ('x\n' * 1000000)|indent(2)|length }}", "3999998"},
      {"{{ ('a b ' * 100000)|urlize|length }}", "400000"},
      {"{{ ('word ' * 20000)|pprint|length }}", "105336"},
      {"{{ ('<a>' * 1000000)|striptags|length }}|{{ ('<!--x-->' * 500000 ~ 'y')|striptags }}", "0|y"},
      {"{{ ('a,' * 100000).split(',')|length }}", "100001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(Template::compile(c.source)->render(Json::object()), c.expected);
  }
}

// A pattern's work limit inside a filter ends the render with a template
// error, as the budget does.
TEST(JinjaBudget, PatternLimitsInFiltersAreTemplateErrors) {
  const std::string message = refusal("{{ ('a' * 4000000 ~ '-b')|wordwrap(5) }}");
  EXPECT_NE(message.find("template rendering exceeded"), std::string::npos) << message;
}

// Each render has the whole budget: a refused render leaves none of its
// spending behind, and renders that each use a good part of it all succeed.
TEST(JinjaBudget, EveryRenderStartsWithTheWholeBudget) {
  EXPECT_FALSE(refusal("{{ 'a' * 3000000000 }}").empty());
  const auto t = Template::compile("{% set s = 'a' * 50000000 %}{{ s|length }}");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(t->render(Json::object()), "50000000");
  EXPECT_GE(RenderBudget::last_usage().bytes, 50000000u);
}

std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A long conversation with tool calls and results.
Json long_conversation(int turns) {
  Json messages = Json::array();
  messages.push_back({{"role", "system"}, {"content", "You are a helpful assistant."}});
  for (int i = 0; i < turns; ++i) {
    messages.push_back({{"role", "user"}, {"content", "Question " + std::to_string(i) + ": " + std::string(200, 'q')}});
    if (i % 4 == 3) {
      messages.push_back({{"role", "assistant"},
                          {"content", ""},
                          {"tool_calls",
                           {{{"type", "function"},
                             {"id", "call_" + std::to_string(i)},
                             {"function", {{"name", "get_weather"}, {"arguments", {{"city", "Paris"}}}}}}}}});
      messages.push_back({{"role", "tool"}, {"tool_call_id", "call_" + std::to_string(i)}, {"content", "{\"t\": 18}"}});
    } else {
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
  const stdfs::path templates = stdfs::path(TAVLLM_LLAMA_CPP_DIR) / "models" / "templates";
  Json conversations = parse_json(slurp(stdfs::path(TAVLLM_TEST_DATA_DIR) / "jinja" / "conversations.json"));
  conversations["long"] = {{"messages", long_conversation(200)}, {"tools", conversations["tools"]["tools"]}};
  RenderBudget::Usage most_short;
  RenderBudget::Usage most_long;
  int rendered = 0;
  std::error_code ec;
  for (const auto& entry : stdfs::directory_iterator(templates, ec)) {
    if (entry.path().extension() != ".jinja") continue;
    const std::string source = slurp(entry.path());
    for (auto it = conversations.begin(); it != conversations.end(); ++it) {
      promptcraft::RenderChatTemplateOptions options;
      options.tools = it.value()["tools"];
      options.bos_token = "<s>";
      options.eos_token = "</s>";
      try {
        promptcraft::render_chat_template(source, it.value()["messages"], options);
      } catch (const Error&) {
        // a template refusing a conversation still spent what it spent
      }
      const RenderBudget::Usage used = RenderBudget::last_usage();
      RenderBudget::Usage& most = it.key() == "long" ? most_long : most_short;
      most.steps = std::max(most.steps, used.steps);
      most.bytes = std::max(most.bytes, used.bytes);
      ++rendered;
    }
  }
  if (rendered == 0) GTEST_SKIP() << "llama.cpp templates not available";
  std::cout << "largest real render: " << most_short.steps << " steps, " << most_short.bytes
            << " bytes; of 500 messages: " << most_long.steps << " steps, " << most_long.bytes << " bytes\n";
  EXPECT_LT(most_short.steps, RenderBudget::kMaxSteps / 200);
  EXPECT_LT(most_short.bytes, RenderBudget::kMaxBytes / 500);
  EXPECT_LT(most_long.steps, RenderBudget::kMaxSteps / 10);
  EXPECT_LT(most_long.bytes, RenderBudget::kMaxBytes / 10);
}

}  // namespace
}  // namespace tavllm::jinja
