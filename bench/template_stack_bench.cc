// Stack that llama.cpp's Jinja engine takes for a chat template as deep as
// the check before it admits (gguf_engine/template_check.h), per grammar
// rule: to parse it and probe its capabilities (common_chat_templates_init),
// to render it (common_chat_templates_apply, one user message), and to free
// its tree; and the stack the check itself takes on the same text. Each
// runs on a thread whose stack was painted first; the stack used is what
// the run overwrote. Counters are KiB; n is the rule's repetitions.
//
//   build/bin/template_stack_bench --benchmark_counters_tabular=true
//
// llama.cpp is the same plain -O3 build in every build of this tree; under
// AddressSanitizer only the check's own numbers change.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sys/mman.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include <chat.h>
#include <jinja/lexer.h>
#include <jinja/parser.h>
#include <jinja/runtime.h>

#include "gguf_engine/template_check.h"

namespace {

// Stack bytes `fn` used, run on a thread with a painted 256 MiB stack.
size_t stack_used(const std::function<void()>& fn) {
  constexpr size_t kStack = size_t{256} << 20;
  constexpr unsigned char kPaint = 0xA5;
  void* memory = mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (memory == MAP_FAILED) return 0;
  std::memset(memory, kPaint, kStack);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstack(&attr, memory, kStack);
  struct Job {
    const std::function<void()>* fn;
    static void* run(void* job) {
      try {
        (*static_cast<Job*>(job)->fn)();
      } catch (const std::exception&) {
        // A failed render or probe still counts what it took.
      }
      return nullptr;
    }
  } job{&fn};
  pthread_t thread;
  pthread_create(&thread, &attr, Job::run, &job);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  const auto* bytes = static_cast<const unsigned char*>(memory);
  size_t untouched = 0;
  while (untouched < kStack && bytes[untouched] == kPaint) ++untouched;
  munmap(memory, kStack);
  return kStack - untouched;
}

std::string repeat_text(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

constexpr const char* kMessages =
    "{% for m in messages %}{{ m.role }}: {{ m.content }}\n{% endfor %}"
    "{% if add_generation_prompt %}assistant:{% endif %}";

struct Rule {
  const char* head;
  const char* open;
  const char* middle;
  const char* close;
  const char* tail;
  std::string text(int n) const {
    return std::string(head) + repeat_text(open, n) + middle + repeat_text(close, n) + tail + kMessages;
  }
};

int deepest_admitted(const Rule& rule) {
  int fit = 0;
  int past = 100000;
  while (past - fit > 1) {
    const int mid = fit + (past - fit) / 2;
    (tavllm::gguf::chat_template_fault(rule.text(mid), "", "") ? past : fit) = mid;
  }
  return fit;
}

void BM_TemplateStack(benchmark::State& state, Rule rule) {
  const int n = deepest_admitted(rule);
  const std::string text = rule.text(n);
  for (auto _ : state) {
    const size_t check = stack_used([&] { tavllm::gguf::chat_template_fault(text, "", ""); });
    const size_t parse = stack_used([&] {
      jinja::lexer lexer;
      const auto tokens = lexer.tokenize(text);
      auto program = std::make_unique<jinja::program>(jinja::parse_from_tokens(tokens));
      program.release();  // freed below, by its own measure
    });
    auto templates = std::make_unique<common_chat_templates_ptr>();
    const size_t init = stack_used([&] { *templates = common_chat_templates_init(nullptr, text); });
    const size_t apply = stack_used([&] {
      if (!*templates) return;
      common_chat_templates_inputs inputs;
      common_chat_msg message;
      message.role = "user";
      message.content = "Hi";
      inputs.messages.push_back(message);
      common_chat_templates_apply(templates->get(), inputs);
    });
    const size_t destroy = stack_used([&] { templates->reset(); });
    state.counters["n"] = n;
    state.counters["check_KiB"] = check / 1024.0;
    state.counters["parse_KiB"] = parse / 1024.0;
    state.counters["init_KiB"] = init / 1024.0;
    state.counters["apply_KiB"] = apply / 1024.0;
    state.counters["free_KiB"] = destroy / 1024.0;
  }
}

#define RULE(name, ...) BENCHMARK_CAPTURE(BM_TemplateStack, name, Rule{__VA_ARGS__})->Iterations(1)

RULE(parentheses, "{{ ", "(", "1", ")", " }}");
RULE(list, "{{ ", "[", "1", "]", " }}");
RULE(dict, "{{ ", "{'a': ", "1", "}", " }}");
RULE(call_arguments, "{% macro f(x) %}{{ x }}{% endmacro %}{{ ", "f(", "1", ")", " }}");
RULE(subscript, "{% set x = [0] %}{{ ", "x[", "0", "]", " }}");
RULE(subscripts, "{{ 'a'", "[0]", "", "", " }}");
RULE(attributes, "{{ x", ".a", "", "", " }}");
RULE(calls, "{{ f", "()", "", "", " }}");
RULE(filters, "{{ 'a'", "|upper", "", "", " }}");
RULE(plus, "{{ 1", " + 1", "", "", " }}");
RULE(times, "{{ 1", " * 1", "", "", " }}");
RULE(tilde, "{{ 'a'", " ~ 'a'", "", "", " }}");
RULE(and, "{{ 1", " and 1", "", "", " }}");
RULE(equal, "{{ 1", " == 1", "", "", " }}");
RULE(in, "{{ 'a'", " in 'a'", "", "", " }}");
RULE(not, "{{ ", "not ", "1", "", " }}");
RULE(ternary, "{{ ", "1 if true else ", "1", "", " }}");
RULE(elif, "{% if false %}", "{% elif false %}", "", "", "{% endif %}");
RULE(if, "", "{% if true %}", "x", "{% endif %}", "");
RULE(for, "", "{% for i in [1] %}", "x", "{% endfor %}", "");
RULE(macro, "", "{% macro m() %}", "x", "{% endmacro %}", "");
RULE(set_block, "", "{% set t %}", "x", "{% endset %}", "");
RULE(filter_block, "", "{% filter upper %}", "x", "{% endfilter %}", "");
RULE(call_block, "{% macro m() %}{{ caller() }}{% endmacro %}", "{% call m() %}", "x", "{% endcall %}", "");
RULE(recursive_macro, "{% macro f(n) %}{% if n > 0 %}{{ f(n - 1) }}{% endif %}{% endmacro %}{{ f(", "1 + ", "0",
     "", ") }}");

}  // namespace
