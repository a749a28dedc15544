// llama.cpp's Jinja engine as patched by the bootstrap
// (patches/llama.cpp/): whatever a template does on its hostile path
// (recursion, values nested or holding themselves, loops and values grown
// without end), a render through common_chat_templates_apply ends with
// jinja::bound_exceeded, named, and the engine renders on; the capability
// probes of common_chat_templates_init are bounded the same way.
#include <gtest/gtest.h>
#include <malloc.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/heap_tally.h"
#include "core/json.h"
#include "core/work_thread.h"

#include <chat.h>
#include <jinja/bounds.h>

namespace tavllm::gguf {
namespace {

constexpr const char* kLoop = "{% for m in messages %}{{ m.role }}: {{ m.content }}\n{% endfor %}";
constexpr const char* kTooDeep = "maximum recursion depth exceeded";
constexpr const char* kSteps = "evaluation steps";
constexpr const char* kBytes = "bytes of output and intermediate values";
constexpr const char* kExceeded = "template rendering exceeded its limit of";

// Six ordinary messages, the last `last` (the trial conversations have five
// at most).
std::vector<common_chat_msg> six_messages(const std::string& last = "Hi") {
  std::vector<common_chat_msg> out;
  for (int i = 0; i < 6; ++i) {
    common_chat_msg m;
    m.role = i % 2 == 0 ? "user" : "assistant";
    m.content = i == 5 ? last : "message " + std::to_string(i);
    out.push_back(m);
  }
  out.back().role = "user";
  return out;
}

// What rendering `text` on `messages` ends with: "" for a prompt, else the
// bound's message (any other failure is a test failure).
std::string render_outcome(const std::string& text, const std::vector<common_chat_msg>& messages,
                           const std::string& tools_json = "[]") {
  try {
    auto templates = common_chat_templates_init(nullptr, text, "<s>", "</s>");
    common_chat_templates_inputs inputs;
    inputs.messages = messages;
    inputs.tools = common_chat_tools_parse_oaicompat(common_json::parse(tools_json));
    common_chat_templates_apply(templates.get(), inputs);
    return "";
  } catch (const jinja::bound_exceeded& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("unexpected error: ") + e.what();
  }
}

std::string past_five(const std::string& body) { return "{% if messages|length > 5 %}" + body + "{% endif %}"; }

constexpr const char* kBoomTool =
    R"([{"type": "function", "function": {"name": "boom", "parameters": {"type": "object", "properties": {}}}}])";

struct Row {
  const char* name;
  std::string text;
  const char* outcome;  // "" for a prompt, else a part of the bound's message
  int64_t steps = 10'000'000;  // the budget (a short conversation's)
};

// Renders as a request does: one budget for all the renders of the call.
// On a work thread, as the server renders: the depth bound was measured
// against its stack (core/work_thread.h), whatever `ulimit -s` gives the
// test's main thread.
std::string bounded_outcome(const Row& row, const std::vector<common_chat_msg>& messages,
                            const std::string& tools = "[]") {
  return run_on_work_thread([&] {
    const jinja::render_limits_scope limits({.steps = row.steps, .bytes = uint64_t{256} << 20});
    return render_outcome(row.text, messages, tools);
  });
}

void expect_outcome(const Row& row, const std::string& outcome) {
  if (*row.outcome == '\0') {
    EXPECT_EQ(outcome, "") << row.name;
  } else {
    EXPECT_NE(outcome.find(row.outcome), std::string::npos) << row.name << ": " << outcome;
  }
}

// Each form of the issue's table on its hostile path (past five messages,
// where the load check's trial never goes).
TEST(LlamaRenderBounds, HostileTemplatesStopNamed) {
  const std::string endless = "{% macro f(n) %}{{ f(n + 1) }}{% endmacro %}";
  std::string ifs;
  for (int i = 0; i < 200; ++i) ifs += "{% if v is mapping %}";
  ifs += "{% for k in v %}{{ walk(v[k]) }}{% endfor %}";
  for (int i = 0; i < 200; ++i) ifs += "{% endif %}";
  const std::vector<Row> rows = {
      {"a macro calling itself", endless + past_five("{{ f(0) }}") + kLoop, kTooDeep},
      {"a list nested 20,000 deep, printed as JSON",
       "{% set ns = namespace(x=[]) %}" +
           past_five("{% for i in range(20000) %}{% set ns.x = [ns.x] %}{% endfor %}{{ ns.x|tojson }}") + kLoop,
       kTooDeep},
      {"a list that holds itself, printed",
       "{% set l = [] %}" + past_five("{% set _ = l.append(l) %}{{ l }}") + kLoop, kTooDeep},
      {"a list that holds itself, as JSON",
       "{% set l = [] %}" + past_five("{% set _ = l.append(l) %}{{ l|tojson }}") + kLoop, kTooDeep},
      {"a dict that holds itself, printed",
       "{% set ns = namespace(d={}) %}" + past_five("{% set ns.d.self = ns.d %}{{ ns.d|string }}") + kLoop, kTooDeep},
      // Freed by recursion, it would take some 10 MiB of stack.
      {"a list nested 64,000 deep, only freed",
       "{% set ns = namespace(x=[]) %}" +
           past_five("{% for i in range(8000) %}{% set ns.x = [[[[[[[[ns.x]]]]]]]] %}{% endfor %}") + kLoop,
       ""},
      {"a loop over range(1000000000)", past_five("{% for i in range(1000000000) %}{% endfor %}") + kLoop, kSteps},
      {"two nested loops of range(100000)",
       past_five("{% for i in range(100000) %}{% for j in range(100000) %}{% endfor %}{% endfor %}") + kLoop, kSteps,
       1'000'000},
      {"a text doubled without end",
       "{% set ns = namespace(s='x') %}" + past_five("{% for i in range(64) %}{% set ns.s = ns.s ~ ns.s %}{% endfor %}") +
           kLoop,
       kExceeded, 2'000'000},
      {"a list doubled without end",
       "{% set ns = namespace(l=[1]) %}" + past_five("{% for i in range(64) %}{% set ns.l = ns.l + ns.l %}{% endfor %}") +
           kLoop,
       kExceeded},
      {"a text repeated 10**12 times", past_five("{{ 'x' * 1000000000000 }}") + kLoop, kSteps},
      {"an indent 2e9 wide", past_five("{{ 'a\nb'|indent(2000000000) }}") + kLoop, kBytes},
      {"a recursive walk whose body nests 200 ifs, of arguments 120 deep",
       "{% macro walk(v) %}" + ifs + "{% endmacro %}" +
           "{% for m in messages %}{% if m.tool_calls %}{{ walk(m.tool_calls[0].function.arguments) }}{% endif %}"
           "{% endfor %}" + kLoop,
       kTooDeep},
  };
  std::vector<common_chat_msg> messages = six_messages();
  // An assistant's call whose arguments nest 120 objects (a kilobyte).
  std::string arguments = "1";
  for (int i = 0; i < 120; ++i) arguments = "{\"a\": " + arguments + "}";
  messages[3].content.clear();
  messages[3].tool_calls.push_back({"get_weather", arguments, "call_1"});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    expect_outcome(row, bounded_outcome(row, messages));
  }
}

// A macro calling itself without end, inside each kind of block and on each
// trigger: the capability probes of the load or the request's render stop
// it, named, never the process.
TEST(LlamaRenderBounds, EndlessRecursionOnEveryPathStops) {
  const std::string endless = "{% macro f(n) %}{{ f(n + 1) }}{% endmacro %}";
  const struct {
    const char* name;
    std::string open, close;
  } wrappers[] = {
      {"plain", "", ""},
      {"in a macro", "{% macro w() %}", "{% endmacro %}{{ w() }}"},
      {"in a call block", "{% macro w() %}{{ caller() }}{% endmacro %}{% call w() %}", "{% endcall %}"},
      {"in a filter block", "{% filter upper %}", "{% endfilter %}"},
  };
  const struct {
    const char* name;
    std::string open, close;
    std::string last_message;
    std::string tools;
  } triggers[] = {
      {"past five messages", "{% if messages|length > 5 %}", "{% endif %}", "Hi", "[]"},
      {"on a message 'boom'", "{% for m in messages %}{% if m.content == 'boom' %}", "{% endif %}{% endfor %}", "boom",
       "[]"},
      {"on a tool named 'boom'", "{% for t in tools %}{% if t.function.name == 'boom' %}", "{% endif %}{% endfor %}",
       "Hi", kBoomTool},
      {"without tools", "{% if not tools %}", "{% endif %}", "Hi", "[]"},
      {"with tools", "{% if tools %}", "{% endif %}", "Hi", kBoomTool},
  };
  for (const auto& w : wrappers) {
    for (const auto& t : triggers) {
      const Row row = {"", endless + w.open + t.open + "{{ f(0) }}" + t.close + w.close + kLoop, kTooDeep};
      SCOPED_TRACE(std::string(w.name) + ", " + t.name);
      expect_outcome(row, bounded_outcome(row, six_messages(t.last_message), t.tools));
    }
  }
}

// Sanitizer builds instrument llama.cpp's engine too, and run it some ten
// times slower: they render a tenth as often.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kSlowdown = 10;
#else
constexpr int kSlowdown = 1;
#endif

// Bytes the allocator holds in use.
int64_t allocated() { return static_cast<int64_t>(mallinfo2().uordblks); }

// A thousand renders of values that hold themselves hold nothing more after
// them than after the first few: cycles go with the render that built them.
// So do walks stopped at the depth bound (twenty of those: each unwinds
// 16,000 levels, some 30 ms).
TEST(LlamaRenderBounds, NothingHeldAfterAThousandRenders) {
  std::string deep = "ns.x";
  for (int i = 0; i < 64; ++i) deep = "[" + deep + "]";
  const struct {
    Row row;
    int renders;
  } cases[] = {
      {{"a list that holds itself, kept", "{% set l = [] %}{% set _ = l.append(l) %}" + std::string(kLoop), ""},
       1000},
      {{"a dict that holds itself through a namespace, kept",
        "{% set ns = namespace(d={}) %}{% set ns.d.self = ns %}" + std::string(kLoop), ""},
       1000},
      {{"a list that holds itself, printed",
        "{% set l = [] %}{% set _ = l.append(l) %}" + past_five("{{ l }}") + kLoop, kTooDeep},
       20},
      {{"a list nested 19,200 deep, as JSON",
        "{% set ns = namespace(x=[]) %}" +
            past_five("{% for i in range(300) %}{% set ns.x = " + deep + " %}{% endfor %}{{ ns.x|tojson }}") + kLoop,
        kTooDeep},
       20},
  };
  const std::vector<common_chat_msg> messages = six_messages();
  for (const auto& [row, renders] : cases) {
    SCOPED_TRACE(row.name);
    auto templates = common_chat_templates_init(nullptr, row.text, "<s>", "</s>");
    common_chat_templates_inputs inputs;
    inputs.messages = messages;
    auto render = [&] {
      return run_on_work_thread([&] {
        const jinja::render_limits_scope limits({.steps = row.steps, .bytes = uint64_t{256} << 20});
        try {
          common_chat_templates_apply(templates.get(), inputs);
          return std::string();
        } catch (const jinja::bound_exceeded& e) {
          return std::string(e.what());
        }
      });
    };
    for (int i = 0; i < 1 + 10 / kSlowdown; ++i) expect_outcome(row, render());
    const int64_t before = allocated();
    for (int i = 0; i < renders / kSlowdown; ++i) render();
    EXPECT_LT(allocated() - before, 64 << 10);
  }
}

// The backstop: a render whose thread has spent the budget's CPU ends,
// whatever its counts say. A spin under a budget of 2**40 steps and a
// backstop of 50 ms of CPU ends on the backstop, named, and the budget's
// own backstop is backstop_ns_per_step per step.
TEST(LlamaRenderBounds, TheCpuBackstopEndsARenderWhateverItCounted) {
  const std::string spin =
      "{% for i in range(100000) %}{% for j in range(100000) %}{{ i }}{% endfor %}{% endfor %}" + std::string(kLoop);
  const std::string outcome = run_on_work_thread([&] {
    const jinja::render_limits_scope limits(
        {.steps = int64_t{1} << 40, .bytes = uint64_t{256} << 20, .cpu_ns = 50'000'000});
    return render_outcome(spin, six_messages());
  });
  EXPECT_EQ(outcome, "template rendering exceeded its limit of 50 ms of CPU time");

  const jinja::render_limits_scope limits({.steps = 1000});
  EXPECT_EQ(limits.usage().cpu_limit_ns, 1000 * jinja::bounds::backstop_ns_per_step);
}

void end_render_for_memory(int64_t limit) noexcept { jinja::bounds::heap_exceeded(limit); }

// The memory backstop: a render whose thread's heap, as this program's
// allocation functions tally it, passes the limit ends at its next step,
// named, whatever its byte budget says; so does one that passes it between
// two renders of a budget. The rule of the server's backstop: four times
// the byte budget and 64 MiB.
TEST(LlamaRenderBounds, TheMemoryBackstopEndsARenderWhateverItCharged) {
  ASSERT_TRUE(heap::Tally::counting());
  const std::string kept = "{% set l = range(200000)|list %}" + std::string(kLoop);
  const int64_t limit = int64_t{4} << 20;
  {
    const jinja::render_limits_scope limits({.steps = int64_t{1} << 40, .bytes = uint64_t{1} << 30});
    const heap::Tally tally(limit, &end_render_for_memory);
    EXPECT_EQ(render_outcome(kept, six_messages()), "template rendering exceeded its limit of 4194304 bytes of memory");
    EXPECT_LT(tally.peak(), 2 * limit);
  }
  {
    const jinja::render_limits_scope limits({.steps = int64_t{1} << 40, .bytes = uint64_t{1} << 30});
    const heap::Tally tally(limit, &end_render_for_memory);
    const std::vector<char> held(2 * static_cast<size_t>(limit), 'x');
    EXPECT_EQ(render_outcome(kLoop, six_messages()), "template rendering exceeded its limit of 4194304 bytes of memory");
  }
  {
    // Under the limit the same render is whole; a budget that begins anew
    // has forgotten an earlier one's backstop.
    const jinja::render_limits_scope limits({.steps = int64_t{1} << 40, .bytes = uint64_t{1} << 30});
    const heap::Tally tally(int64_t{1} << 30, &end_render_for_memory);
    EXPECT_EQ(render_outcome(kept, six_messages()), "");
  }
  EXPECT_EQ(jinja::bounds::heap_backstop(uint64_t{256} << 20), int64_t{1088} << 20);
  EXPECT_EQ(jinja::bounds::heap_backstop(UINT64_MAX), INT64_MAX);
}

// A tally counts what its thread allocates less what it frees; nested ones
// count from zero and hand what they kept to the outer one.
TEST(HeapTally, CountsTheThreadsNetAllocationsAndNests) {
  ASSERT_TRUE(heap::Tally::counting());
  const heap::Tally outer(INT64_MAX, nullptr);
  auto kept = std::make_unique<std::vector<char>>(1 << 20);
  EXPECT_GE(outer.net(), 1 << 20);
  {
    const heap::Tally inner(INT64_MAX, nullptr);
    EXPECT_EQ(inner.net(), 0);
    auto more = std::make_unique<std::vector<char>>(2 << 20);
    EXPECT_GE(inner.peak(), 2 << 20);
    more.reset();
    EXPECT_LE(inner.net(), 1 << 10);
  }
  EXPECT_GE(outer.peak(), 3 << 20);
  kept.reset();
  EXPECT_LE(outer.net(), 2 << 10);
  // Another thread's allocations are its own.
  const int64_t before = outer.net();
  std::thread([] { std::vector<char> elsewhere(8 << 20); }).join();
  EXPECT_LE(outer.net() - before, 64 << 10);
}

}  // namespace
}  // namespace tavllm::gguf
