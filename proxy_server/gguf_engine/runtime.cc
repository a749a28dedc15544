#include "gguf_engine/runtime.h"

#include <exception>
#include <mutex>
#include <stop_token>
#include <utility>

#include "core/errors.h"
#include "core/log.h"
#include "core/text.h"
#include "gguf_engine/llama_engine.h"
#include "gguf_engine/log_names.h"
#include "gguf_engine/request_nesting.h"
#include "gguf_engine/tool_budget.h"
#include "gguf_engine/tool_text.h"
#include "promptcraft/llama_messages.h"
#include "promptcraft/messages.h"
#include "promptcraft/stops.h"
#include "promptcraft/system_prompt.h"
#include "promptcraft/text_cleanup.h"
#include "promptcraft/tool_modes.h"
#include "promptcraft/tools.h"

namespace tavllm::gguf {

namespace {

spdlog::logger& logger() { return log::get(kLoggerName); }

// The first element of `list` when it is a non-empty list; else an empty map.
Json first_or_empty(const Json* list) {
  if (list == nullptr || !list->is_array() || list->empty()) return Json::object();
  return (*list)[0];
}

// `parent[key]` when it is a non-empty map; else an empty map ("missing or
// empty counts as an empty map").
Json member_map(const Json& parent, const char* key) {
  if (!parent.is_object()) return Json::object();
  const auto it = parent.find(key);
  if (it == parent.end() || !it->is_object() || it->empty()) return Json::object();
  return *it;
}

// A member read as text: "" when missing or null, the text form otherwise.
std::string member_text(const Json& parent, const char* key) {
  if (!parent.is_object()) return "";
  const auto it = parent.find(key);
  if (it == parent.end() || it->is_null()) return "";
  return text_form(*it);
}

}  // namespace

struct LlamaCppModelRuntime::Request {
  Json body;          // the completion request map
  Json tools;         // normalised tools (null when none)
  Json tool_choice;   // normalised tool choice
  bool has_tools = false;
  bool passthrough = false;
  bool prompt_only = false;
};

LlamaCppModelRuntime::LlamaCppModelRuntime(std::shared_ptr<ModelConfig> config, EngineLoader loader)
    : BaseModelRuntime(std::move(config)), loader_(loader ? std::move(loader) : EngineLoader(load_llama_engine)) {
  if (!this->config) throw argument_type_error("config", "ModelConfig", "NoneType");
}

LlamaCppModelRuntime::~LlamaCppModelRuntime() = default;

void LlamaCppModelRuntime::_ensure_ready() {
  if (client && client->model_changed()) {
    logger().info("The file of {} changed since the model loaded; loading it again", config->model_path);
    client.reset();
  }
  if (client) return;
  LoadOptions options;
  options.model_path = config->model_path;
  options.n_ctx = config->context_size;
  options.n_gpu_layers = config->n_gpu_layers;
  options.verbose = config->verbose;
  if (config->threads > 0) options.n_threads = config->threads;
  if (!config->chat_format.empty()) options.chat_format = config->chat_format;
  // Taken before the load, so that a file changed while it loads is loaded
  // again next time.
  const std::optional<fs::FileIdentity> file = fs::file_identity(options.model_path);
  if (kept_failure_) {
    if (file && *file == kept_failure_->file && options == kept_failure_->options) {
      std::rethrow_exception(kept_failure_->error);
    }
    kept_failure_.reset();
  }
  try {
    client = loader_(options);
  } catch (const ChatTemplateError&) {
    if (file) kept_failure_ = KeptFailure{std::current_exception(), std::move(options), *file};
    throw;
  }
}

void LlamaCppModelRuntime::check_request(const std::vector<ChatMessage>& messages, const RunOptions& options) const {
  // Nesting first: normalising the tools copies them by recursion.
  check_request_nesting(messages, options.tools, options.tool_choice);
  // Tools reach llama.cpp's chat code unless they are in the prompt only or
  // a built-in chat format (which takes no tools) renders the prompt.
  const Json tools = promptcraft::normalize_tools(options.tools);
  if (config->chat_format.empty() && !promptcraft::should_use_prompt_only_tools(*config, tools)) {
    check_tool_budget(tools);
  }
}

int64_t LlamaCppModelRuntime::_count_tokens(std::string_view text) {
  if (text.empty()) return 0;
  if (client) {
    try {
      return client->count_tokens(text);
    } catch (const std::exception& e) {
      logger().debug("token count fell back to characters: {}", e.what());
    }
  }
  return static_cast<int64_t>(text::length(text));
}

LlamaCppModelRuntime::Request LlamaCppModelRuntime::prepare(const std::vector<ChatMessage>& messages,
                                                            const RunOptions& options) const {
  Request r;
  r.tools = promptcraft::normalize_tools(options.tools);
  r.tool_choice = promptcraft::normalize_tool_choice(options.tool_choice.value_or(Json()));
  r.has_tools = r.tools.is_array() && !r.tools.empty();
  const std::string system = promptcraft::merge_system_prompt(config->system_prompt, r.tools, r.tool_choice);
  Json llama_messages = promptcraft::messages_to_llama_cpp(messages, system);
  r.passthrough = promptcraft::use_raw_tool_call_passthrough(*config);
  r.prompt_only = promptcraft::should_use_prompt_only_tools(*config, r.tools);

  const std::vector<std::string> stops = promptcraft::merge_stop_sequences(config->stop, options.stop);
  Json& body = r.body;
  body = Json::object();
  body["messages"] = std::move(llama_messages);
  // Only an absent value takes the model's: 0.0 is a valid request.
  body["temperature"] = options.temperature.value_or(config->temperature);
  body["top_p"] = options.top_p.value_or(config->top_p);
  body["max_tokens"] = options.max_tokens ? Json(*options.max_tokens) : Json();
  body["stop"] = stops.empty() ? Json() : Json(stops);
  body["stream"] = options.stream_queue != nullptr;
  body["tools"] = r.prompt_only ? Json() : r.tools;
  body["tool_choice"] = r.prompt_only ? Json() : r.tool_choice;
  return r;
}

namespace {

// Passes a stop requested on a request's token to the engine.
struct StopEngine {
  ChatEngine* engine;
  void operator()() const noexcept { engine->request_stop(); }
};

}  // namespace

RuntimeResult LlamaCppModelRuntime::run(std::vector<ChatMessage>& messages,
                                        const std::optional<std::string>& /*user_data*/, const RunOptions& options) {
  // A request llama.cpp could not take safely waits for no generation.
  check_request(messages, options);
  std::lock_guard<std::mutex> guard(lock);
  _ensure_ready();
  try {
    return generate_locked(messages, options);
  } catch (const ModelFileChangedError&) {
    // Its pages are no longer its file's: the next request loads it again.
    client.reset();
    throw;
  }
}

RuntimeResult LlamaCppModelRuntime::generate_locked(std::vector<ChatMessage>& messages, const RunOptions& options) {
  // A request left from an earlier generation goes; this one's may already
  // be there, and then the callback passes it on at once. Its destruction
  // waits for a callback running on another thread, so no request reaches
  // the engine once the lock is released.
  client->clear_stop();
  const std::stop_callback<StopEngine> stopping(options.stop_token, StopEngine{client.get()});
  Request request = prepare(messages, options);
  set_finish_reason("stop");

  if (request.has_tools && logger().should_log(spdlog::level::debug)) {
    Json debug = Json::object();
    debug["prompt_only_tools"] = request.prompt_only;
    debug["raw_tool_call_passthrough"] = request.passthrough;
    debug["tool_choice"] = request.tool_choice;
    debug["message_count"] = request.body["messages"].size();
    debug["messages"] = promptcraft::message_debug_summary(request.body["messages"]);
    logger().debug("{}{}", kRequestDebugPrefix, dump_json(debug));
  }

  if (options.stream_queue != nullptr && !request.has_tools) return streamed_completion(request);
  request.body["stream"] = false;
  return whole_completion(request);
}

RuntimeResult LlamaCppModelRuntime::whole_completion(const Request& request) {
  // In pass-through mode the markup must reach the caller as written.
  const Json response = client->create_chat_completion(request.body, !request.passthrough);
  const Json choice = first_or_empty(response.is_object() && response.contains("choices") ? &response["choices"]
                                                                                           : nullptr);
  const Json message = member_map(choice, "message");
  const std::string raw_text = member_text(message, "content");

  Json calls = Json::array();
  if (!request.passthrough && message.contains("tool_calls") && message["tool_calls"].is_array()) {
    calls = message["tool_calls"];
  }
  const Json raw_calls = calls;
  if (calls.empty() && request.has_tools && !request.passthrough) {
    calls = text_tool_calls(raw_text, request.tools);
  }

  std::string finish = member_text(choice, "finish_reason");
  set_finish_reason(finish.empty() ? "stop" : finish);

  if (request.has_tools && logger().should_log(spdlog::level::debug)) {
    Json debug = Json::object();
    debug["prompt_only_tools"] = request.prompt_only;
    debug["raw_tool_call_passthrough"] = request.passthrough;
    debug["tool_choice"] = request.tool_choice;
    debug["finish_reason"] = finish_reason();
    debug["raw_content"] = raw_text;
    debug["raw_tool_calls"] = raw_calls;
    debug["parsed_tool_calls"] = calls;
    logger().debug("{}{}", kToolDebugPrefix, dump_json(debug));
  }

  RuntimeResult result;
  if (!calls.empty()) {
    set_finish_reason("tool_calls");
    std::optional<std::string> stripped = text_without_markup(raw_text);
    if (stripped && !stripped->empty()) result.text = std::move(stripped);
  } else {
    result.text = promptcraft::clean_template_artifacts(raw_text).value_or("");
  }
  result.tool_calls = calls.get<std::vector<ToolCall>>();

  const Json usage = member_map(response, "usage");
  const auto completion = usage.find("completion_tokens");
  if (completion != usage.end() && completion->is_number()) {
    result.token_count = completion->is_number_float() ? static_cast<int64_t>(completion->get<double>())
                                                       : completion->get<int64_t>();
  } else {
    result.token_count = result.text ? _count_tokens(*result.text) : 0;
  }
  result.finish_reason = finish_reason();
  return result;
}

RuntimeResult LlamaCppModelRuntime::streamed_completion(const Request& request) {
  std::string joined;
  int64_t tokens = 0;
  client->stream_chat_completion(request.body, [&](const Json& chunk) {
    // Also for an engine that misses the request between its tokens.
    if (client->stop_requested()) throw RuntimeStateError(kGenerationStopped);
    const Json choice = first_or_empty(chunk.is_object() && chunk.contains("choices") ? &chunk["choices"] : nullptr);
    const std::string piece = member_text(member_map(choice, "delta"), "content");
    if (!piece.empty()) {
      joined += piece;
      tokens += _count_tokens(piece);
    }
    const std::string finish = member_text(choice, "finish_reason");
    if (!finish.empty()) set_finish_reason(finish);
  });
  RuntimeResult result;
  result.text = promptcraft::clean_template_artifacts(joined).value_or("");
  result.token_count = tokens;
  result.finish_reason = finish_reason();
  return result;
}

}  // namespace tavllm::gguf
