// Speed of the template engine on a real chat template:
// Qwen-Qwen2.5-7B-Instruct.jinja with a 41-message conversation and one tool
// (the workload of scripts/jinja_expected.py --bench, which times Python's
// Jinja2 on the same input).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <fstream>
#include <sstream>
#include <string>

#include "core/json.h"
#include "promptcraft/chat_template.h"
#include "promptcraft/jinja/budget.h"
#include "promptcraft/jinja/errors.h"
#include "promptcraft/jinja/template.h"
#include "support/agent_conversation.h"
#include "support/std_hash_keys.h"

namespace {

using tavllm::Json;
using tavllm::testing::agent_conversation;

std::string qwen_template() {
  std::ifstream in(std::string(TAVLLM_LLAMA_CPP_DIR) +
                   "/models/templates/Qwen-Qwen2.5-7B-Instruct.jinja");
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

Json conversation() {
  Json messages = Json::array();
  messages.push_back({{"role", "system"}, {"content", "You are a helpful assistant."}});
  for (int i = 0; i < 20; ++i) {
    messages.push_back({{"role", "user"},
                        {"content", "Question number " + std::to_string(i) +
                                        ": what's the weather like today?"}});
    messages.push_back({{"role", "assistant"},
                        {"content", "Answer number " + std::to_string(i) +
                                        ": it's sunny and 20 degrees."}});
  }
  return messages;
}

Json weather_tool() {
  return tavllm::parse_json(R"([{"type": "function", "function": {
    "name": "get_weather", "description": "Get the current weather in a city.",
    "parameters": {"type": "object", "properties": {
      "city": {"type": "string", "description": "City name"},
      "unit": {"type": "string", "enum": ["celsius", "fahrenheit"]}},
    "required": ["city"]}}}])");
}

// The variables render_chat_template gives the template.
Json variables() {
  Json v = Json::object();
  v["messages"] = conversation();
  v["tools"] = tavllm::promptcraft::build_render_tools(weather_tool());
  v["add_generation_prompt"] = true;
  v["bos_token"] = "";
  v["eos_token"] = "";
  return v;
}

// A long conversation: `turns` user/assistant pairs, every fourth assistant
// turn a tool call with its result.
Json long_conversation(int turns) {
  Json messages = Json::array();
  messages.push_back({{"role", "system"}, {"content", "You are a helpful assistant."}});
  for (int i = 0; i < turns; ++i) {
    messages.push_back({{"role", "user"},
                        {"content", "Question number " + std::to_string(i) +
                                        ": what's the weather like today?"}});
    if (i % 4 == 3) {
      messages.push_back(
          {{"role", "assistant"},
           {"content", ""},
           {"tool_calls",
            {{{"type", "function"},
              {"function", {{"name", "get_weather"}, {"arguments", {{"city", "Paris"}}}}}}}}});
      messages.push_back({{"role", "tool"}, {"content", "{\"temperature\": 18}"}});
    } else {
      messages.push_back({{"role", "assistant"},
                          {"content", "Answer number " + std::to_string(i) +
                                          ": it's sunny and 20 degrees."}});
    }
  }
  return messages;
}

// Compile anew and render on every call (what Python's Jinja2 does per call).
void BM_Qwen25CompileAndRender(benchmark::State& state) {
  const std::string source = qwen_template();
  const Json vars = variables();
  for (auto _ : state) {
    auto t = tavllm::jinja::Template::compile(source);
    benchmark::DoNotOptimize(t->render(vars));
  }
}
BENCHMARK(BM_Qwen25CompileAndRender)->Unit(benchmark::kMicrosecond);

void BM_Qwen25Compile(benchmark::State& state) {
  const std::string source = qwen_template();
  for (auto _ : state) benchmark::DoNotOptimize(tavllm::jinja::Template::compile(source));
}
BENCHMARK(BM_Qwen25Compile)->Unit(benchmark::kMicrosecond);

// Render of an already compiled template.
void BM_Qwen25RenderCompiled(benchmark::State& state) {
  const auto t = tavllm::jinja::Template::compile(qwen_template());
  const Json vars = variables();
  for (auto _ : state) benchmark::DoNotOptimize(t->render(vars));
}
BENCHMARK(BM_Qwen25RenderCompiled)->Unit(benchmark::kMicrosecond);

// The public entry point as the NPU runtime calls it (compile cache warm).
void BM_Qwen25RenderChatTemplate(benchmark::State& state) {
  const std::string source = qwen_template();
  const Json messages = conversation();
  tavllm::promptcraft::RenderChatTemplateOptions options;
  options.tools = weather_tool();
  for (auto _ : state) {
    benchmark::DoNotOptimize(tavllm::promptcraft::render_chat_template(source, messages, options));
  }
}
BENCHMARK(BM_Qwen25RenderChatTemplate)->Unit(benchmark::kMicrosecond);

// Render of an already compiled template over a 400-message conversation.
void BM_Qwen25RenderCompiled400(benchmark::State& state) {
  const auto t = tavllm::jinja::Template::compile(qwen_template());
  Json vars = variables();
  vars["messages"] = long_conversation(181);  // 1 + 181 * 2 + 181 / 4 = 408 messages
  for (auto _ : state) benchmark::DoNotOptimize(t->render(vars));
}
BENCHMARK(BM_Qwen25RenderCompiled400)->Unit(benchmark::kMicrosecond);

// Dictionaries grow linearly: tool-call arguments of n members through
// Qwen2.5's template (tojson), and a dict literal of n members built by a
// template. 10x the members should cost about 10x the time.
void BM_Qwen25ToolCallArguments(benchmark::State& state) {
  const auto t = tavllm::jinja::Template::compile(qwen_template());
  Json arguments = Json::object();
  for (int64_t i = 0; i < state.range(0); ++i) arguments["key_" + std::to_string(i)] = "value " + std::to_string(i);
  Json vars = variables();
  vars["messages"] = Json::array(
      {{{"role", "user"}, {"content", "Call it."}},
       {{"role", "assistant"},
        {"content", ""},
        {"tool_calls", {{{"type", "function"}, {"function", {{"name", "f"}, {"arguments", arguments}}}}}}}});
  for (auto _ : state) benchmark::DoNotOptimize(t->render(vars));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_Qwen25ToolCallArguments)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_JinjaDictLiteral(benchmark::State& state) {
  std::string source = "{% set d = {";
  for (int64_t i = 0; i < state.range(0); ++i) {
    if (i) source += ", ";
    source += "'k" + std::to_string(i) + "': " + std::to_string(i);
  }
  source += "} %}{{ d|length }}{{ d|tojson|length }}";
  const auto t = tavllm::jinja::Template::compile(source);
  for (auto _ : state) benchmark::DoNotOptimize(t->render(Json::object()));
}
BENCHMARK(BM_JinjaDictLiteral)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The same literal with values read from a variable: built member by member
// at each evaluation.
void BM_JinjaDictLiteralOfNames(benchmark::State& state) {
  std::string source = "{% set d = {";
  for (int64_t i = 0; i < state.range(0); ++i) {
    if (i) source += ", ";
    source += "'k" + std::to_string(i) + "': n";
  }
  source += "} %}{{ d|length }}{{ d|tojson|length }}";
  const auto t = tavllm::jinja::Template::compile(source);
  const Json vars = {{"n", 7}};
  for (auto _ : state) benchmark::DoNotOptimize(t->render(vars));
}
BENCHMARK(BM_JinjaDictLiteralOfNames)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// A dict built key by key in a loop, then serialised.
void BM_JinjaDictUpdateLoop(benchmark::State& state) {
  const auto t = tavllm::jinja::Template::compile(
      "{% set d = {} %}{% for i in range(n) %}{% set _ = d.update({'k' ~ i: i}) %}{% endfor %}"
      "{{ d|tojson|length }}");
  Json vars = {{"n", state.range(0)}};
  for (auto _ : state) benchmark::DoNotOptimize(t->render(vars));
}
BENCHMARK(BM_JinjaDictUpdateLoop)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Keys chosen against an unkeyed hash beside ordinary keys of the same
// form, side by side: a dict built key by key from a list variable, then
// every key looked up again. Texts of 16 bytes that share one value of
// std::hash (support/std_hash_keys.h) against ordinary texts of 16 bytes;
// integers that share their low 24 bits (i << 24) against 0..n-1. With
// the keyed hash both cost alike (time and steps).
void BM_JinjaDictKeys(benchmark::State& state, bool texts, bool chosen) {
  static const auto t = tavllm::jinja::Template::compile(
      "{% set d = {} %}{% for k in keys %}{% set _ = d.update({k: 1}) %}{% endfor %}"
      "{% for k in keys %}{% if k not in d %}missing{% endif %}{% endfor %}{{ d|length }}");
  const auto n = static_cast<size_t>(state.range(0));
  namespace testing = tavllm::testing;
  Json keys = Json::array();
  if (texts) {
    keys = chosen ? testing::texts_sharing_std_hash(n, testing::KeyBytes::kAscii) : testing::ordinary_texts(n);
  } else {
    for (size_t i = 0; i < n; ++i) keys.push_back(chosen ? static_cast<int64_t>(i) << 24 : static_cast<int64_t>(i));
  }
  const Json vars = {{"keys", keys}};
  for (auto _ : state) benchmark::DoNotOptimize(t->render(vars));
  state.counters["steps"] = static_cast<double>(tavllm::jinja::RenderBudget::last_usage().steps);
}
BENCHMARK_CAPTURE(BM_JinjaDictKeys, texts_chosen, true, true)->Arg(20000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_JinjaDictKeys, texts_ordinary, true, false)->Arg(20000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_JinjaDictKeys, ints_chosen, false, true)->Arg(20000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_JinjaDictKeys, ints_ordinary, false, false)->Arg(20000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Substring searches a hostile template can build: a text of n bytes and a
// needle of about n/2 that almost matches everywhere (a mismatch at the
// needle's far end: the worst case of a naive search; rfind's first case is
// Horspool's). Linear searches take time proportional to n.
void BM_JinjaSearch(benchmark::State& state, const char* source) {
  const auto t = tavllm::jinja::Template::compile(source);
  const Json vars = {{"n", state.range(0)}};
  for (auto _ : state) benchmark::DoNotOptimize(t->render(vars));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
#define TAVLLM_SEARCH_BENCH(name, source) \
  BENCHMARK_CAPTURE(BM_JinjaSearch, name, source)->Arg(1 << 17)->Arg(1 << 20)->Unit(benchmark::kMillisecond)
TAVLLM_SEARCH_BENCH(find, "{{ ('a' * n).find('a' * (n // 2) ~ 'b') }}");
TAVLLM_SEARCH_BENCH(find_window, "{{ ('a' * n).find('a' * (n // 2) ~ 'b', 1, n) }}");
TAVLLM_SEARCH_BENCH(index, "{{ ('a' * n ~ 'b').index('a' * (n // 2) ~ 'b') }}");
TAVLLM_SEARCH_BENCH(rfind, "{{ ('a' * n).rfind('b' ~ 'a' * (n // 2)) }}");
TAVLLM_SEARCH_BENCH(rfind_late, "{{ ('a' * n).rfind('a' * (n // 2) ~ 'b') }}");
TAVLLM_SEARCH_BENCH(rfind_window, "{{ ('a' * n).rfind('b' ~ 'a' * (n // 2), 0, n - 1) }}");
TAVLLM_SEARCH_BENCH(rindex, "{{ ('b' ~ 'a' * n).rindex('b' ~ 'a' * (n // 2)) }}");
TAVLLM_SEARCH_BENCH(count, "{{ ('a' * n).count('a' * (n // 2) ~ 'b') }}");
TAVLLM_SEARCH_BENCH(count_window, "{{ ('a' * n).count('a' * (n // 2) ~ 'b', 1) }}");
TAVLLM_SEARCH_BENCH(split, "{{ ('a' * n).split('a' * (n // 2) ~ 'b')|length }}");
TAVLLM_SEARCH_BENCH(rsplit, "{{ ('a' * n).rsplit('a' * (n // 2) ~ 'b')|length }}");
TAVLLM_SEARCH_BENCH(partition, "{{ ('a' * n).partition('a' * (n // 2) ~ 'b')|length }}");
TAVLLM_SEARCH_BENCH(rpartition, "{{ ('a' * n).rpartition('a' * (n // 2) ~ 'b')|length }}");
TAVLLM_SEARCH_BENCH(replace, "{{ ('a' * n).replace('a' * (n // 2) ~ 'b', 'c')|length }}");
TAVLLM_SEARCH_BENCH(replace_count, "{{ ('a' * n).replace('a' * (n // 2) ~ 'b', 'c', 1)|length }}");
TAVLLM_SEARCH_BENCH(replace_filter, "{{ ('a' * n)|replace('a' * (n // 2) ~ 'b', 'c')|length }}");
TAVLLM_SEARCH_BENCH(in, "{{ ('a' * (n // 2) ~ 'b') in ('a' * n) }}");
#undef TAVLLM_SEARCH_BENCH

// Hostile templates: large texts built inside the template and handed to a
// filter or method that once took time or memory growing faster than the
// text. Each ends with a result or the budget's template error; the label
// says which. Run one case per process to read its peak memory
// (max_rss_MiB is the process's), e.g.
//   for i in $(seq 0 30); do bin/jinja_bench --benchmark_filter="BM_JinjaHostile/$i/"; done
const char* const kHostile[] = {
    "{{ ('a' * 1000000)|wordwrap(1)|length }}",
    "{{ ('a' * 100000000)|capitalize|length }}",
    "{{ ('a' * 100000000).capitalize()|length }}",
    "{{ ('\u00e9' * 50000000)|capitalize|length }}",
    "{{ ('\u0390' * 100000000).casefold()|length }}",
    "{{ ('\u0390' * 50000000).upper()|length }}",
    "{{ ('a\u03a3 ' * 30000000).title()|length }}",
    "{{ ('ab ' * 30000000)|title|length }}",
    "{{ ('a\u00c9' * 30000000).swapcase()|length }}",
    "{{ ('\u0130' * 80000000).lower()|length }}",
    "{{ ('\u00ff' * 100000000)|urlencode|length }}",
    "{{ {'k': '\u00ff' * 100000000}|urlencode|length }}",
    "{{ ('1' * 200000000)|float }}",
    "{{ ('1' * 200000000)|int }}",
    "{{ ('\u0390' * 30000000).casefold()|length }}",
    "{{ ('a' * 1000000).translate({97: 'x' * 1000})|length }}",
    // Spreads, charged by their items at every call.
    "{% set l = range(100000)|list %}{% for i in range(10000) %}{{ loop.cycle(*l) }}{% endfor %}",
    "{% set l = range(100000)|list %}{% for i in range(10000) %}{{ '{}'.format(*l) }}{% endfor %}",
    "{% set l = range(100000)|list %}{% for i in range(10000) %}{{ cycler(*l).current }}{% endfor %}",
    "{% set d = {}.fromkeys(range(100000)|map('string'), 1) %}{% for i in range(10000) %}{{ dict(**d)|length }}{% endfor %}",
    "{% macro m() %}{{ varargs|length }}{% endmacro %}{% set l = range(100000)|list %}{% for i in range(10000) %}{{ m(*l) }}{% endfor %}",
    "{% macro m() %}{{ kwargs|length }}{% endmacro %}{% set d = {}.fromkeys(range(100000)|map('string'), 1) %}"
    "{% for i in range(10000) %}{{ m(**d) }}{% endfor %}",
    // Format widths and precisions, charged before the text is made.
    "{{ '{:.100000000f}'.format(1.5)|length }}",
    "{{ '{:.{}e}'.format(1.5, 100000000)|length }}",
    "{{ '{:100000000}'.format(1.5)|length }}",
    "{{ '%.100000000f'|format(1.5)|length }}",
    // Long texts in one pass.
    "{{ ('a' * 100000000)|wordwrap(1)|length }}",
    "{{ ('ab ' * 33333333)|wordwrap(5)|length }}",
    "{{ ('a' * 100000000)[::-1]|length }}",
    "{% set l = range(1000000)|list %}{% for i in range(100000) %}{{ l|first }}{{ l|last }}{% endfor %}",
    // A value nested 990 deep printed at every step: each print costs as
    // many steps as the value has levels (the check for a value that holds
    // itself once scanned the open levels at every level).
    "{% set ns = namespace(x=1) %}{% for i in range(990) %}{% set ns.x = [ns.x] %}{% endfor %}"
    "{% for i in range(100000) %}{{ ns.x|length }}{% if ns.x|string == '' %}x{% endif %}{% endfor %}",
};

void BM_JinjaHostile(benchmark::State& state) {
  const char* source = kHostile[state.range(0)];
  const auto t = tavllm::jinja::Template::compile(source);
  std::string outcome;
  for (auto _ : state) {
    try {
      outcome = t->render(Json::object());
    } catch (const tavllm::jinja::TemplateRuntimeError& e) {
      outcome = e.what();
    }
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["max_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024;
  state.SetLabel(std::string(source) + " -> " + outcome.substr(0, 60));
}
BENCHMARK(BM_JinjaHostile)
    ->DenseRange(0, static_cast<int>(std::size(kHostile)) - 1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// An agent's long conversation (support/agent_conversation.h) through the
// real templates that look back over the earlier messages at every message,
// whose work grows with the square of the messages (2,500 turns: 5,003
// messages, past the base step limit). Run one case per process to read its
// peak memory, e.g.
//   bin/jinja_bench --benchmark_filter='BM_JinjaAgentConversation/gemma'
void BM_JinjaAgentConversation(benchmark::State& state, const char* name) {
  std::ifstream in(std::string(TAVLLM_LLAMA_CPP_DIR) + "/models/templates/" + name + ".jinja");
  std::ostringstream source;
  source << in.rdbuf();
  const Json messages = agent_conversation(static_cast<int>(state.range(0)));
  tavllm::promptcraft::RenderChatTemplateOptions options;
  options.tools = tavllm::parse_json(R"([{"type": "function", "function": {"name": "read_file",
    "description": "Read a file of the repository.", "parameters": {"type": "object",
    "properties": {"path": {"type": "string"}}, "required": ["path"]}}}])");
  size_t length = 0;
  for (auto _ : state) {
    length = tavllm::promptcraft::render_chat_template(source.str(), messages, options).size();
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["max_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024;
  state.counters["steps_M"] = static_cast<double>(tavllm::jinja::RenderBudget::last_usage().steps) / 1e6;
  state.counters["messages"] = static_cast<double>(messages.size());
  state.SetLabel(std::to_string(length) + " bytes of prompt");
}
#define TAVLLM_AGENT_BENCH(label, name)                                                                    \
  BENCHMARK_CAPTURE(BM_JinjaAgentConversation, label, name)->Arg(1750)->Arg(2500)->Iterations(1)->Unit( \
      benchmark::kMillisecond)
TAVLLM_AGENT_BENCH(deepseek_v3_2, "deepseek-ai-DeepSeek-V3.2");
TAVLLM_AGENT_BENCH(gemma_4, "google-gemma-4-31B-it");
TAVLLM_AGENT_BENCH(muse_glimmer, "muse-glimmer");
#undef TAVLLM_AGENT_BENCH

}  // namespace
