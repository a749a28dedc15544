// llama.cpp's Jinja engine, as the bootstrap patches it, on a fuzzed chat
// template and conversation, the way the server takes them: the template
// check of gguf_engine (a template it refuses never reaches llama.cpp), then
// common_chat_templates_init (the parse and the capability probes of a
// model's load) and common_chat_templates_apply (a request's render), each
// inside a jinja::render_limits_scope of kSteps steps and kBytes bytes.
//
// Input: the template text, then, after the first NUL byte, the conversation
// as JSON: a list of messages, or an object with "messages" and any of
// "tools", "tool_choice" and "add_generation_prompt". Where that part is
// missing, is no JSON the server reads (nesting past kJsonMaxDepth included)
// or is not a conversation llama.cpp takes, a fixed one of six messages with
// a tool call and a tool is used.
//
// A render may fail, with a std::exception (the template's error) or with
// jinja::bound_exceeded (a bound), but never crash, trip a sanitizer or
// abort. In AddressSanitizer builds each phase must also stay within the
// memory its bounds admit: the heap it allocated at its peak, above what was
// in use when it began, at most twice the peak bytes it charged
// (render_usage::peak_bytes) plus kSlackBytes, and for the load what
// parsing the text takes (the lexer's tokens and the syntax tree, held while
// the probes run).
//
// Each phase also runs under the memory backstop the server gives a render
// of its byte budget (jinja::bounds::heap_backstop, over this thread's heap
// as the program's counting allocation functions tally it): a phase that
// meets it kept memory no charge saw, and fails the target.
//
// Each phase that took kMinSteps steps or more has its CPU time per step
// measured; an input that beats the worst so far is reported on standard
// error, with the phase, its steps and the input's size, and one past
// kMaxNsPerStep fails the target under libFuzzer: work the engine does not
// count shows there. That bound is the engine's backstop rate
// (jinja/bounds.h: three times the band's top, times the instrumentation's
// slowdown), far above what the engine's steps cost on a quiet machine; a
// busy one can still take a step that long (a replay under a loaded CTest
// met 3,026 ns), so a replay reports it and does not fail.
//
// The render runs on a work thread that blocks SIGALRM, so that libFuzzer's
// per-input timer reaches the fuzzing thread, which waits for it (libFuzzer
// ignores the alarm on any other thread: an input could run on unseen).
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "core/heap_tally.h"
#include "core/json.h"
#include "core/work_thread.h"
#include "gguf_engine/template_check.h"
#include "support/fuzz_support.h"
#include "support/heap_watch.h"

#include <chat.h>
#include <jinja/bounds.h>
#include <jinja/lexer.h>
#include <jinja/parser.h>
#include <log.h>

using namespace tavllm;

namespace {

// The budget of each phase. The seeds' real templates take at most 25,000
// steps to load (Kimi-K3) and 50,000 to render their conversation
// (ByteDance-Seed-OSS); a hostile template runs to the bound. Instrumented
// for fuzzing (clang, AddressSanitizer, coverage) a step takes up to 5 us in
// loops and 12 us where a render frees values nested thousands deep, twenty
// times the plain build's, and while fuzzing (its comparison hooks on,
// several jobs on a busy machine) up to 45 us: at this budget llama.cpp's
// two phases take a few seconds at most. An input's time is dominated by
// gguf_engine's template check on a template that spins: this system's
// engine renders it to its own base budget of 100,000,000 steps, 1-2 s in
// the plain build and up to a minute instrumented. Run this target with
// FUZZ_TIMEOUT=120: the timer then reports only what no budget ends.
constexpr int64_t kSteps = 150'000;
constexpr uint64_t kBytes = uint64_t{64} << 20;

// The heap a phase may take beyond twice its charged peak. Over the seeds,
// a small template's load or request takes some 10 KB beyond its charge and
// the real templates stay below twice theirs; the most, 2.2 MB, is a
// recursive macro walking a value until the depth bound stops it (what
// each of its 16,000 levels holds beyond its charge).
constexpr int64_t kSlackBytes = int64_t{4} << 20;

// Phases shorter than this are not timed: their fixed costs would dominate.
constexpr int64_t kMinSteps = 100'000;

// The most CPU a step of a timed phase may take.
constexpr int64_t kMaxNsPerStep = jinja::bounds::backstop_ns_per_step;

// The fixed conversation: every role, a tool call and its result, and one
// tool. Six messages, so that templates whose hostile path starts past five
// take it.
constexpr const char* kFixedConversation = R"({
  "messages": [
    {"role": "system", "content": "You are terse."},
    {"role": "user", "content": "What is the weather in Paris?"},
    {"role": "assistant", "content": "", "tool_calls": [{"id": "call_1", "type": "function",
      "function": {"name": "get_weather", "arguments": "{\"city\": \"Paris\"}"}}]},
    {"role": "tool", "tool_call_id": "call_1", "content": "{\"temp\": 21}"},
    {"role": "assistant", "content": "It is 21 degrees."},
    {"role": "user", "content": "And in Rome?"}
  ],
  "tools": [{"type": "function", "function": {"name": "get_weather",
    "description": "Weather of a city", "parameters": {"type": "object",
    "properties": {"city": {"type": "string"}}, "required": ["city"]}}}]
})";

int64_t thread_cpu_ns() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// ---- The conversation.

struct Conversation {
  std::vector<common_chat_msg> messages;
  std::vector<common_chat_tool> tools;
  common_chat_tool_choice tool_choice = COMMON_CHAT_TOOL_CHOICE_AUTO;
  bool add_generation_prompt = true;
};

// llama.cpp's reading of `input` (as the server hands it over: JSON text of
// our reader's values), or nullopt where it is none.
std::optional<Conversation> read_conversation(std::string_view text) {
  const std::optional<Json> input = try_parse_json(text);
  if (!input) return std::nullopt;
  const auto member = [&](const char* key) {
    return input->is_object() && input->contains(key) ? (*input)[key] : Json();
  };
  const Json messages = input->is_object() ? member("messages") : *input;
  try {
    Conversation out;
    out.messages = common_chat_msgs_parse_oaicompat(common_json::parse(dump_json(messages)));
    out.tools = common_chat_tools_parse_oaicompat(common_json::parse(dump_json(member("tools"))));
    if (const Json choice = member("tool_choice"); choice.is_string()) {
      out.tool_choice = common_chat_tool_choice_parse_oaicompat(choice.get<std::string>());
    }
    if (const Json add = member("add_generation_prompt"); add.is_boolean()) {
      out.add_generation_prompt = add.get<bool>();
    }
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

const Conversation& fixed_conversation() {
  static const Conversation* const kFixed = [] {
    std::optional<Conversation> c = read_conversation(kFixedConversation);
    if (!c) fuzz::fail("llama.cpp does not take the fixed conversation");
    return new Conversation(std::move(*c));
  }();
  return *kFixed;
}

// ---- The checks of one phase.

struct Phase {
  const char* name;
  jinja::render_usage usage;
  int64_t heap_peak = 0;
  int64_t cpu_ns = 0;
};

// The heap `phase` may take: twice its charged peak, the slack and `extra`.
void check_heap(const Phase& phase, int64_t extra, std::string_view input) {
  if (!fuzz::kHeapWatched) return;
  const int64_t band = 2 * static_cast<int64_t>(phase.usage.peak_bytes) + kSlackBytes + extra;
  if (phase.heap_peak > band) {
    fuzz::fail(std::string(phase.name) + ": the heap's peak, " + std::to_string(phase.heap_peak) +
                   " bytes, is past its band of " + std::to_string(band) + " (charged peak " +
                   std::to_string(phase.usage.peak_bytes) + ", steps " + std::to_string(phase.usage.steps) +
                   ", parse " + std::to_string(extra) + ")",
               input);
  }
}

// Reports `phase` when its CPU per step is the worst so far; fails past
// kMaxNsPerStep under libFuzzer.
void note_cpu(const Phase& phase, std::string_view input) {
  static double worst_ns_per_step = 0;
  if (phase.usage.steps < kMinSteps) return;
  const double per_step = static_cast<double>(phase.cpu_ns) / static_cast<double>(phase.usage.steps);
  if (per_step > static_cast<double>(kMaxNsPerStep) && !fuzz::replaying()) {
    fuzz::fail(std::string(phase.name) + ": " + std::to_string(static_cast<int64_t>(per_step)) +
                   " ns of CPU per step, past " + std::to_string(kMaxNsPerStep) + " (" +
                   std::to_string(phase.usage.steps) + " steps in " + std::to_string(phase.cpu_ns / 1000000) +
                   " ms)",
               input);
  }
  const size_t input_bytes = input.size();
  if (per_step <= worst_ns_per_step) return;
  worst_ns_per_step = per_step;
  std::fprintf(stderr,
               "llama_template: worst CPU per step so far: %.0f ns (%s: %lld steps in %.3f s CPU, "
               "peak %llu bytes charged; input of %zu bytes)\n",
               per_step, phase.name, static_cast<long long>(phase.usage.steps), static_cast<double>(phase.cpu_ns) / 1e9,
               static_cast<unsigned long long>(phase.usage.peak_bytes), input_bytes);
}

void end_render_for_memory(int64_t limit) noexcept { jinja::bounds::heap_exceeded(limit); }

// Runs `fn` as one phase, with its own budget; a failure of the template or
// a bound ends it as an outcome (but the memory backstop's), anything else
// fails the target.
template <typename Fn>
Phase run_phase(const char* name, std::string_view input, Fn&& fn) {
  Phase phase{name, {}};
  const jinja::render_limits_scope limits({.steps = kSteps, .bytes = kBytes});
  const heap::Tally backstop(jinja::bounds::heap_backstop(kBytes), &end_render_for_memory);
  const fuzz::HeapWatch heap;
  const int64_t start = thread_cpu_ns();
  try {
    fn();
  } catch (const jinja::bound_exceeded& e) {
    if (std::string_view(e.what()).ends_with(" bytes of memory")) {
      fuzz::fail(std::string(name) + ": the memory backstop ended it (" + e.what() + ")", input);
    }
  } catch (const std::exception&) {
  } catch (...) {
    fuzz::fail("llama.cpp threw what is neither a std::exception nor jinja::bound_exceeded", input);
  }
  phase.cpu_ns = thread_cpu_ns() - start;
  phase.heap_peak = heap.peak();
  phase.usage = limits.usage();
  return phase;
}

// The heap parsing `source` takes at its peak (tokens and tree together, as
// common_chat_template holds them while the probes run), or 0 where it
// fails.
int64_t parse_heap(const std::string& source) {
  const fuzz::HeapWatch heap;
  try {
    jinja::lexer lexer;
    const jinja::lexer_result tokens = lexer.tokenize(source);
    const jinja::program program = jinja::parse_from_tokens(tokens);
    return heap.peak();
  } catch (const std::exception&) {
    return heap.peak();
  }
}

void render(const std::string& source, const Conversation& conversation, std::string_view input) {
  const int64_t parse_bytes = parse_heap(source);

  common_chat_templates_ptr templates;
  const Phase load = run_phase("load", input, [&] {
    templates = common_chat_templates_init(nullptr, source, "<s>", "</s>");
  });
  check_heap(load, parse_bytes, input);
  note_cpu(load, input);
  if (!templates) return;

  common_chat_templates_inputs inputs;
  inputs.messages = conversation.messages;
  inputs.tools = conversation.tools;
  inputs.tool_choice = conversation.tool_choice;
  inputs.add_generation_prompt = conversation.add_generation_prompt;
  // strftime_now renders the same every time.
  inputs.now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  const Phase request = run_phase("request", input, [&] {
    inputs.parallel_tool_calls = common_chat_templates_get_caps(templates.get())["supports_parallel_tool_calls"];
    common_chat_templates_apply(templates.get(), inputs);
  });
  check_heap(request, 0, input);
  note_cpu(request, input);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_logs();
  common_log_set_verbosity_thold(-1);  // as the server: llama.cpp's log off
  (void)fixed_conversation();
  if (!heap::Tally::counting()) fuzz::fail("the program does not count its allocations: no memory backstop");
  fuzz::watch_heap();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  const std::vector<std::string_view> parts = fuzz::split_input(input, 2);
  const std::string source(parts[0]);
  // An empty text stands for the model's own template, which llama.cpp
  // reads from the model; there is none here.
  if (source.empty()) return 0;
  std::optional<Conversation> given = read_conversation(parts[1]);
  const Conversation& conversation = given ? *given : fixed_conversation();
  // On a thread of the size the server's request threads have: the depth
  // bounds of both engines were measured against it. The fuzzing thread
  // waits with SIGALRM open, the work thread blocks it: libFuzzer's
  // per-input timer lands where libFuzzer acts on it.
  WorkThread thread([&] {
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
    if (gguf::chat_template_fault(source, "<s>", "</s>")) return;
    render(source, conversation, input);
  });
  thread.join();
  return 0;
}
