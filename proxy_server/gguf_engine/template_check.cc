#include "gguf_engine/template_check.h"

#include <memory>

#include "core/errors.h"
#include "core/json.h"
#include "gguf_engine/chat_engine.h"
#include "promptcraft/chat_template.h"
#include "promptcraft/jinja/errors.h"
#include "promptcraft/jinja/template.h"

namespace tavllm::gguf {
namespace {

// The conversation of the trial render: every role, a tool call and its
// result, so that the template walks the paths a request with tools takes.
const Json& trial_messages() {
  static const Json messages = parse_json(R"([
    {"role": "system", "content": "You are a helpful assistant."},
    {"role": "user", "content": "What is the weather in Paris?"},
    {"role": "assistant", "content": "", "tool_calls": [{"id": "call_1", "type": "function",
      "function": {"name": "get_weather", "arguments": {"city": "Paris"}}}]},
    {"role": "tool", "tool_call_id": "call_1", "name": "get_weather", "content": "{\"temperature\": 20}"},
    {"role": "user", "content": "And in Rome?"}])");
  return messages;
}

const Json& trial_tools() {
  static const Json tools = parse_json(R"([{"type": "function", "function": {
    "name": "get_weather", "description": "Get the current weather in a city.",
    "parameters": {"type": "object", "properties": {"city": {"type": "string", "description": "City name"}},
      "required": ["city"]}}}])");
  return tools;
}

// The render's message for its depth error (jinja/depth.h).
constexpr std::string_view kTooDeep = "maximum recursion depth exceeded";

}  // namespace

std::optional<std::string> chat_template_fault(std::string_view text, const std::string& bos_token,
                                               const std::string& eos_token) {
  std::shared_ptr<const jinja::Template> compiled;
  try {
    compiled = jinja::Template::compile(text, {.llama_cpp = true});
  } catch (const jinja::TemplateSyntaxError& e) {
    // The nesting error is a syntax error too; any other leaves the rest of
    // the text uncounted.
    const std::string_view message = e.what();
    if (message.starts_with("template nested too deeply")) return std::string(message);
    return "its nesting cannot be checked: " + std::string(message);
  }
  promptcraft::RenderChatTemplateOptions options;
  options.tools = trial_tools();
  options.bos_token = bos_token;
  options.eos_token = eos_token;
  try {
    promptcraft::render_compiled_chat_template(*compiled, trial_messages(), options);
  } catch (const jinja::TemplateRuntimeError& e) {
    const std::string_view message = e.what();
    if (message.starts_with(kTooDeep)) return "it recurses too deeply: " + std::string(message);
  } catch (const Error&) {
    // Jinja2's environment is not llama.cpp's: see the header.
  }
  return std::nullopt;
}

void check_chat_template(const std::string& model, std::string_view text, const std::string& bos_token,
                         const std::string& eos_token) {
  if (auto reason = chat_template_fault(text, bos_token, eos_token)) {
    throw ChatTemplateError("The chat template of " + model + " cannot be used: " + *reason);
  }
}

}  // namespace tavllm::gguf
