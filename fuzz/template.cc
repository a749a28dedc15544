// The template engine on fuzzed template text, rendered with a fixed chat:
// compiling and rendering fail only with tavllm::Error kinds; rendering is
// deterministic (the same text, or the same error, every time) and the
// cached compile renders the same; text without tags renders as itself (its
// line breaks as "\n", one final line feed dropped), and so does any text
// inside a raw block. Compiled for llama.cpp (CompileOptions::llama_cpp) as
// well: that compile fails only with tavllm::Error kinds, counts at least
// the levels a normal compile counts and fails where a normal one succeeds
// only at the nesting bound; its render is deterministic too (loop controls
// never leave their loop).
//
// In AddressSanitizer builds each render must also hold no more than what
// it charged allows: the heap it allocated at its peak, above what was in
// use when it began, at most twice the peak bytes it charged
// (RenderBudget::last_usage) and kSlackBytes. What a render keeps without
// charging it shows there.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/json.h"
#include "promptcraft/jinja/budget.h"
#include "promptcraft/jinja/parser.h"
#include "promptcraft/jinja/template.h"
#include "support/fuzz_support.h"
#include "support/heap_watch.h"

using namespace tavllm;

namespace {

// Far above any real chat template's render (some 31,000 steps and 200 KB).
// Each input renders three times and its texts are copied a few times more:
// at 16 MiB, a padding width of millions took seconds of page faults and
// copies under the instrumentation, past the fuzzer's time limit.
constexpr int64_t kFuzzMaxSteps = 1'000'000;
constexpr uint64_t kFuzzMaxBytes = uint64_t{4} << 20;

const Json& chat_variables() {
  static const Json* const kVariables = new Json(parse_json(R"({
    "messages": [
      {"role": "system", "content": "You are terse."},
      {"role": "user", "content": "What is the weather in Paris?"},
      {"role": "assistant", "content": "", "tool_calls": [{"id": "call_1", "type": "function",
        "function": {"name": "get_weather", "arguments": {"city": "Paris"}}}]},
      {"role": "tool", "tool_call_id": "call_1", "content": "{\"temp\": 21}"},
      {"role": "assistant", "content": "<think>warm</think>It is 21 degrees."},
      {"role": "user", "content": [{"type": "image"}, {"type": "text", "text": "And here?"}]}
    ],
    "tools": [{"type": "function", "function": {"name": "get_weather",
      "description": "Weather of a city", "parameters": {"type": "object",
      "properties": {"city": {"type": "string"}}, "required": ["city"]}}}],
    "add_generation_prompt": true,
    "bos_token": "<s>",
    "eos_token": "</s>",
    "image_pad": "<|image_pad|>",
    "vision_start": "<|vision_start|>",
    "vision_end": "<|vision_end|>"
  })"));
  return *kVariables;
}

// What a render may hold beyond twice its charged peak: its frames'
// scratch, its output's reserved room, the message of its error.
constexpr int64_t kSlackBytes = int64_t{2} << 20;

// The rendered text, or the error as "<kind>: <message>". Fails where the
// render held more than its charges allow (AddressSanitizer builds).
std::string render(const jinja::Template& t, std::string_view source) {
  const fuzz::HeapWatch heap;
  std::string out;
  try {
    out = "ok: " + t.render(chat_variables());
  } catch (const Error& e) {
    out = std::string(e.kind()) + ": " + e.what();
  } catch (...) {
    fuzz::fail_on_foreign_exception();
  }
  if (!fuzz::kHeapWatched) return out;
  const int64_t peak = heap.peak();
  const jinja::RenderBudget::Usage usage = jinja::RenderBudget::last_usage();
  const int64_t band = 2 * static_cast<int64_t>(usage.bytes) + kSlackBytes;
  if (peak > band) {
    fuzz::fail("the render's heap at its peak, " + std::to_string(peak) + " bytes, is past its band of " +
                   std::to_string(band) + " (charged peak " + std::to_string(usage.bytes) + ", steps " +
                   std::to_string(usage.steps) + ")",
               source);
  }
  return out;
}

// Template text as Jinja2 outputs it: "\r\n" and "\r" become "\n".
std::string normalize_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool has_tags(std::string_view text) {
  return text.find("{{") != std::string_view::npos || text.find("{%") != std::string_view::npos ||
         text.find("{#") != std::string_view::npos;
}

// Compiles and renders text that holds no template code.
std::string render_plain(const std::string& text) {
  try {
    return "ok: " + jinja::Template::compile(text)->render(chat_variables());
  } catch (const Error& e) {
    return std::string(e.kind()) + ": " + e.what();
  } catch (...) {
    fuzz::fail_on_foreign_exception();
  }
}

// The levels a compile counts, or nullopt with `error` set to its error.
std::optional<uint32_t> levels(std::string_view source, const jinja::CompileOptions& options,
                               std::string& error) {
  try {
    return jinja::parse_template(source, options).levels;
  } catch (const Error& e) {
    error = e.what();
    return std::nullopt;
  } catch (...) {
    fuzz::fail_on_foreign_exception();
  }
}

void check_llama_cpp_compile(std::string_view source) {
  std::string normal_error;
  std::string llama_error;
  const auto normal = levels(source, {}, normal_error);
  const auto llama = levels(source, {.llama_cpp = true}, llama_error);
  if (normal && llama) FUZZ_CHECK(*llama >= *normal, source);
  if (normal && !llama) FUZZ_CHECK(llama_error.starts_with("template nested too deeply"), source);
  if (!llama) return;
  std::shared_ptr<const jinja::Template> compiled;
  try {
    compiled = jinja::Template::compile(source, {.llama_cpp = true});
  } catch (...) {
    fuzz::fail("compiling for llama.cpp failed where parsing did not", source);
  }
  const std::string first = render(*compiled, source);
  FUZZ_CHECK(render(*compiled, source) == first, source);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_logs();
  // Instrumented builds run a step a hundred times slower: a smaller budget
  // stops runaway templates within the fuzzer's time limit.
  jinja::RenderBudget::limit_thread(kFuzzMaxSteps, kFuzzMaxBytes);
  (void)chat_variables();
  fuzz::watch_heap();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view source = fuzz::as_text(data, size);
  if (source.find("endraw") == std::string_view::npos) {
    const std::string raw = "{% raw %}" + std::string(source) + "{% endraw %}";
    FUZZ_CHECK(render_plain(raw) == "ok: " + normalize_newlines(source), source);
  }
  if (!has_tags(source)) {
    std::string expected = normalize_newlines(source);
    if (!expected.empty() && expected.back() == '\n') expected.pop_back();
    FUZZ_CHECK(render_plain(std::string(source)) == "ok: " + expected, source);
  }
  check_llama_cpp_compile(source);
  std::shared_ptr<const jinja::Template> compiled;
  try {
    compiled = jinja::Template::compile(source);
  } catch (const Error&) {
    return 0;
  } catch (...) {
    fuzz::fail_on_foreign_exception();
  }
  FUZZ_CHECK(compiled != nullptr, source);

  const std::string first = render(*compiled, source);
  FUZZ_CHECK(render(*compiled, source) == first, source);
  std::shared_ptr<const jinja::Template> cached;
  try {
    cached = jinja::Template::compile_cached(source);
  } catch (...) {
    fuzz::fail("compile_cached failed where compile did not", source);
  }
  FUZZ_CHECK(render(*cached, source) == first, source);
  return 0;
}
