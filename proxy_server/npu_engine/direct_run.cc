// direct_run: from one chat request to one SDK run and back.
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "core/errors.h"
#include "core/log.h"
#include "core/text.h"
#include "npu_engine/direct_run_steps.h"
#include "npu_engine/messages.h"
#include "npu_engine/runtime.h"
#include "promptcraft/chat_formats.h"
#include "promptcraft/chat_template.h"
#include "promptcraft/llama_messages.h"
#include "promptcraft/messages.h"
#include "promptcraft/stops.h"
#include "promptcraft/system_prompt.h"
#include "promptcraft/tool_hooks.h"
#include "promptcraft/tools.h"

namespace tavllm::npu_engine {
namespace {

spdlog::logger& orvo() { return log::get("llm.orvo"); }

// The three one-character texts of code 0: the SDK receives present strings
// of length zero, so its own prompt wrapping adds nothing.
const std::string& nul_text() {
  static const std::string* const nul = new std::string(1, '\0');
  return *nul;
}

// A beginning/end token of the tokenizer configuration: a text as it is, a
// map's text "content", "" for null or absent; other kinds are passed on
// (the renderer refuses them).
Json token_of(const Json& tokenizer_config, const char* key) {
  const auto it = tokenizer_config.find(key);
  if (it == tokenizer_config.end() || it->is_null()) return "";
  if (it->is_object()) {
    const auto content = it->find("content");
    if (content != it->end() && content->is_string()) return *content;
  }
  return *it;
}

struct Prompt {
  std::string text;
  std::string system_text;  // for the tools request line only
};

std::string base_system_text(const TavLlmModelRuntime& rt, const std::vector<ChatMessage>& messages) {
  std::string request_system = promptcraft::system_prompt_from_messages(messages);
  return request_system.empty() ? rt.config->system_prompt : request_system;
}

// The most bytes of a prompt handed to the SDK, per token of the model's
// context (its context_size setting). The SDK tells neither its context nor
// its vocabulary, so no prompt is known not to fit by its tokens; but the
// front end admits a request only while its messages and tools hold at most
// 4 characters (at most 16 bytes of UTF-8) per token of that context, and a
// sound template adds only its framing to them. A prompt of more than twice
// that is the template's doing (it printed what it was given over and over)
// and cannot be a prompt the model reads whole: it is refused before the SDK
// is handed it, as a prompt past the context.
constexpr int64_t kPromptBytesPerContextToken = 32;

// Throws ContextLengthError when `prompt` is past the bound above; a model
// without a positive context_size has none (as at the front end).
void hold_against_context(const TavLlmModelRuntime& rt, const std::string& prompt) {
  const int64_t context = rt.config->context_size;
  if (context <= 0) return;
  const int64_t most = context > std::numeric_limits<int64_t>::max() / kPromptBytesPerContextToken
                           ? std::numeric_limits<int64_t>::max()
                           : context * kPromptBytesPerContextToken;
  if (static_cast<uint64_t>(prompt.size()) <= static_cast<uint64_t>(most)) return;
  throw ContextLengthError("The prompt has " + std::to_string(prompt.size()) + " bytes, more than " +
                           std::to_string(kPromptBytesPerContextToken) + " bytes for each of the " +
                           std::to_string(context) + " tokens of the model's context");
}

// Steps 8.1 and 8.2.
Prompt jinja_prompt(TavLlmModelRuntime& rt, const std::vector<ChatMessage>& messages,
                    const std::optional<std::vector<ChatMessage>>& delta, const detail::GenerationPlan& plan,
                    Json template_vars) {
  promptcraft::RenderChatTemplateOptions render;
  render.add_generation_prompt = true;
  render.bos_token = token_of(rt._tokenizer_config, "bos_token");
  render.eos_token = token_of(rt._tokenizer_config, "eos_token");
  if (delta) {
    orvo().debug(messages::kContinuationJinja);
    // No tools argument on a continuation: a "tools" variable takes its place.
    if (const auto tools = template_vars.find("tools"); tools != template_vars.end()) {
      render.tools = *tools;
      template_vars.erase(tools);
    }
    render.extra = std::move(template_vars);
    const Json template_messages = promptcraft::messages_to_llama_cpp(*delta, std::string());
    return {promptcraft::render_chat_template(rt._chat_template_str, template_messages, render), ""};
  }
  orvo().debug(messages::kNewChatJinja);
  rt.client->reset();
  rt._previous_messages.clear();  // the SDK no longer holds it
  rt.client->set_chat_template(nul_text(), nul_text(), nul_text());
  const std::string merged = promptcraft::merge_system_prompt(base_system_text(rt, messages), plan.tools, plan.tool_choice);
  if (!plan.tools.is_null()) render.tools = plan.tools;
  render.extra = std::move(template_vars);
  const Json template_messages = promptcraft::messages_to_llama_cpp(messages, std::nullopt);
  return {promptcraft::render_chat_template(rt._chat_template_str, template_messages, render), merged};
}

// Steps 8.3 and 8.4.
Prompt builtin_prompt(TavLlmModelRuntime& rt, const std::vector<ChatMessage>& messages,
                      const std::optional<std::vector<ChatMessage>>& delta, const detail::GenerationPlan& plan) {
  if (delta) {
    orvo().debug(messages::kContinuationBuiltin);
    return {promptcraft::messages_to_prompt(*delta), ""};
  }
  orvo().debug(messages::kNewChatBuiltin);
  rt.client->reset();
  rt._previous_messages.clear();  // the SDK no longer holds it
  rt.client->set_chat_template(nul_text(), nul_text(), nul_text());
  Prompt prompt;
  prompt.text = promptcraft::messages_to_prompt(messages);
  const promptcraft::ChatFormat family = promptcraft::builtin_template(rt.config->model_type);
  const std::string merged = promptcraft::merge_system_prompt(base_system_text(rt, messages), plan.tools, plan.tool_choice);
  prompt.system_text = promptcraft::build_system_prompt(rt.config->model_type, merged);
  const std::string& prefix = rt.config->prompt_prefix.empty() ? family.prompt_prefix : rt.config->prompt_prefix;
  const std::string& postfix = rt.config->prompt_postfix.empty() ? family.prompt_postfix : rt.config->prompt_postfix;
  rt.client->set_chat_template(prompt.system_text, prefix, postfix);
  return prompt;
}

// Interrupts the SDK run in progress for a stop requested on its token.
struct InterruptSdk {
  LLMSDK* client;
  void operator()() const noexcept {
    try {
      client->interrupt();
    } catch (const std::exception& e) {
      // Without a context there is no run to interrupt.
      orvo().debug("stop request not passed to the SDK: {}", e.what());
    }
  }
};

}  // namespace

DirectRunOptions DirectRunOptions::from(const engine::RunOptions& o) {
  DirectRunOptions d;
  d.stream_queue = o.stream_queue;
  d.temperature = o.temperature;
  d.top_p = o.top_p;
  d.max_tokens = o.max_tokens;
  d.stop = o.stop;
  d.tools = o.tools;
  d.tool_choice = o.tool_choice;
  d.user_agent = o.user_agent;
  d.stop_token = o.stop_token;
  return d;
}

engine::RuntimeResult TavLlmModelRuntime::direct_run(std::vector<ChatMessage>& messages,
                                                     const std::optional<std::string>& user_data,
                                                     const DirectRunOptions& options) {
  if (!options.template_kwargs.is_object()) {
    throw argument_type_error("template_kwargs", "dict", kind_name(options.template_kwargs));
  }
  // 1-2. Without the lock: tools, and tool results rewritten in place.
  detail::GenerationPlan plan;
  plan.tools = promptcraft::normalize_tools(options.tools);
  plan.tool_choice = promptcraft::normalize_tool_choice(options.tool_choice.value_or(Json(nullptr)));
  plan.single_turn = options.single_turn;
  plan.exception = options.exception;
  if (options.tool_hooks_enabled) {
    promptcraft::apply_tool_hooks(messages, options.user_agent.value_or(""), config->model_type);
  }

  // 3. The generation lock, held to the end.
  std::unique_lock<std::mutex> generation(lock);
  _ensure_ready(options.temperature, options.top_p);                                // 4
  const std::optional<std::vector<ChatMessage>> delta = _detect_continuation(messages);  // 5
  Json template_vars = options.template_kwargs;  // a new map for this call only
  const std::vector<FloatTensor> images = detail::take_images(*this, messages, template_vars);  // 6
  const bool jinja = !_chat_template_str.empty();
  if (jinja && config->template_kwargs.is_object()) {  // 7: the model's values win
    for (const auto& [name, value] : config->template_kwargs.items()) template_vars[name] = value;
  }
  const Prompt prompt = jinja ? jinja_prompt(*this, messages, delta, plan, std::move(template_vars))  // 8
                              : builtin_prompt(*this, messages, delta, plan);
  hold_against_context(*this, prompt.text);  // before the SDK is handed the prompt

  // 9. Per-run state.
  queue = options.stream_queue;
  generated_text.clear();
  generated_token_count = 0;
  stop_sequences = promptcraft::merge_stop_sequences(config->stop, options.stop);
  max_tokens = options.max_tokens;
  set_finish_reason("stop");
  stop_requested = false;
  stop_token = options.stop_token;

  // 10. Tools request line (new chat with tools).
  auto& logger = orvo();
  if (!delta && plan.tools.is_array() && !plan.tools.empty() && logger.should_log(spdlog::level::debug)) {
    Json line = Json::object();
    line["tool_choice"] = plan.tool_choice;
    line["tool_count"] = plan.tools.size();
    line["tool_names"] = promptcraft::tool_names(plan.tools);
    line["message_count"] = messages.size();
    line["system_prompt"] = text::length(prompt.system_text);
    logger.debug("{}{}", messages::kToolsRequest, dump_json(line));
  }

  // 11. From the SDK step on, the final clause runs however the call ends.
  const auto final_clause = [this] {
    queue = nullptr;
    stop_token = {};
    if (!config->retain_history) client->reset();
  };
  engine::RuntimeResult result;
  try {
    prefill_start = monotonic_seconds();  // 12
    prefill_end = 0.0;
    decode_end = 0.0;
    loop_detected = false;
    _loop_detector.clear();
    // A stop requested from another thread during the run interrupts it
    // there; the token callback passes on one the SDK dropped at its start.
    // The callback is gone (and none running) before the final clause.
    std::optional<std::stop_callback<InterruptSdk>> stopping;
    stopping.emplace(stop_token, InterruptSdk{client.get()});
    npu_bind::SdkRunResult sdk_result = client->run({.prompt_input = prompt.text,  // 13
                                                     .retain_history = 1,
                                                     .userdata = std::any(user_data),
                                                     .images = images,
                                                     .img_start = config->vision_start,
                                                     .img_end = config->vision_end,
                                                     .img_content = config->image_pad});
    stopping.reset();
    result = detail::assemble_result(*this, std::move(sdk_result), messages, plan);  // 14
  } catch (...) {
    // The SDK context no longer matches any stored conversation.
    _previous_messages.clear();
    final_clause();  // an error of its own reset replaces the first one
    throw;
  }
  try {
    final_clause();
  } catch (...) {
    _previous_messages.clear();
    throw;
  }
  return result;
}

}  // namespace tavllm::npu_engine
