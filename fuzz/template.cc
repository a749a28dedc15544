// The template engine on fuzzed template text, rendered with a fixed chat:
// compiling and rendering fail only with tavllm::Error kinds; rendering is
// deterministic and the cached compile renders the same text.
#include <memory>
#include <optional>
#include <string>

#include "core/json.h"
#include "promptcraft/jinja/template.h"
#include "support/fuzz_support.h"

using namespace tavllm;

namespace {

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

std::optional<std::string> render(const jinja::Template& t) {
  return fuzz::expect_errors<Error>("render", {}, [&] { return t.render(chat_variables()); });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_logs();
  (void)chat_variables();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view source = fuzz::as_text(data, size);
  std::shared_ptr<const jinja::Template> compiled;
  try {
    compiled = jinja::Template::compile(source);
  } catch (const Error&) {
    return 0;
  } catch (...) {
    fuzz::fail_on_foreign_exception();
  }
  FUZZ_CHECK(compiled != nullptr, source);

  const std::optional<std::string> first = render(*compiled);
  FUZZ_CHECK(render(*compiled) == first, source);
  std::shared_ptr<const jinja::Template> cached;
  try {
    cached = jinja::Template::compile_cached(source);
  } catch (...) {
    fuzz::fail("compile_cached failed where compile did not", source);
  }
  FUZZ_CHECK(render(*cached) == first, source);
  return 0;
}
