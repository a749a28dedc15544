#include "gguf_engine/llama_engine.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "core/encoding.h"
#include "core/errors.h"
#include "core/heap_tally.h"
#include "core/json.h"
#include "core/text.h"
#include "gguf_engine/error_text.h"
#include "gguf_engine/llama_chat_input.h"
#include "gguf_engine/llama_generation.h"
#include "gguf_engine/llama_includes.h"
#include "gguf_engine/llama_model_load.h"
#include "gguf_engine/llama_process.h"
#include "gguf_engine/llama_tool_calls.h"
#include "gguf_engine/prompt_tokens.h"
#include "gguf_engine/template_check.h"
#include "promptcraft/jinja/render_limits.h"

namespace tavllm::gguf {

namespace {

// The memory backstop of llama.cpp's renders (jinja/bounds.h): this
// thread's allocations are tallied while they run, in the programs that
// count them (core/heap_tally.h).
void end_render_for_memory(int64_t limit) noexcept { ::jinja::bounds::heap_exceeded(limit); }

class HeapBackstop {
 public:
  explicit HeapBackstop(const ::jinja::render_limits& limits)
      : tally_(::jinja::bounds::heap_backstop(limits.bytes), &end_render_for_memory) {}

 private:
  heap::Tally tally_;
};

int32_t clamp_i32(int64_t v) {
  return static_cast<int32_t>(
      std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

bool is_builtin_chat_format(const std::string& name) {
  std::vector<const char*> names(64);
  int32_t n = llama_chat_builtin_templates(names.data(), names.size());
  if (n > static_cast<int32_t>(names.size())) {
    names.resize(static_cast<size_t>(n));
    n = llama_chat_builtin_templates(names.data(), names.size());
  }
  return std::any_of(names.begin(), names.begin() + n, [&](const char* known) { return name == known; });
}

double number_or(const Json& request, const char* key, double fallback) {
  const auto it = request.find(key);
  return it != request.end() && it->is_number() ? it->get<double>() : fallback;
}

std::vector<std::string> text_list(const Json& request, const char* key) {
  std::vector<std::string> out;
  const auto it = request.find(key);
  if (it == request.end() || !it->is_array()) return out;
  for (const Json& item : *it) {
    if (item.is_string() && !item.get<std::string>().empty()) out.push_back(item.get<std::string>());
  }
  return out;
}

// The budget of llama.cpp's renders for one request (all the renders of
// common_chat_templates_apply), of the form of this system's own engine's
// (jinja/render_limits.h) with llama.cpp's own step constants:
//   steps = kLlamaBaseSteps + kLlamaStepsPerMessageSquared * n * n,
//           at most kLlamaMaxSteps
// for n messages, and the bytes of jinja::conversation_limits, counted on
// the request's JSON text (a little more than its texts alone).
//
// A step of llama.cpp's engine stands for 50 ns to 1 us of CPU whatever the
// operation (texts are weighed by what touching them costs, and bytes
// written as steps; see the patch's bounds.h and
// bench/llama_render_cost_bench.cc); a spin of loops takes 300-500 ns a
// step. Past 3 us a step of the budget the render ends on its CPU backstop.
//
// The base is 1.6 times what the most costly real template of llama.cpp's
// models/templates takes for the largest real tool set (197 tools shaped
// like Twilio's, 228 KB: functionary-v3.2 6.2 million steps, Kimi-K3 4.2,
// GigaChat3 3.7, every other under 2), and covers the coding agents'
// conversations of up to their context sizes (101 messages with 3-9 KB
// source files as tool results, 403 with 2-6 KB, 35 holding 16 results of
// 256 KB) on every template that does not look back over the earlier
// messages at every message (bench/llama_honest_renders_bench.cc).
// The coefficient is twice the most a real template needs on agent
// conversations (a tool call and its result per turn), in steps per message
// squared at 1,003 messages: Cohere2MoE 263.7, command-r7b-12-2024-tool_use
// 160.6, upstage-Solar-Open-100B 148.8, DeepSeek-V3.2 90.7, gemma-4-31B-it
// 74.7, muse-glimmer 48.1, Kimi-K3 41.9, gpt-oss-120b 36.8, Reka-Edge 30.4;
// every other template under 1. These steps grow with the square alone, so
// at 5,003 messages Cohere2MoE needs about 6,600,000,000 steps (36 minutes
// of CPU), and the cap is twice that.
//
// What a template that spins may cost before it fails (at 300-500 ns a
// step): 3-5 seconds of CPU on a conversation of up to about 100 messages,
// 3-4.5 minutes on 1,000, and from about 5,000 messages on the cap, one to
// two hours: the price of rendering what the look-back templates render. A
// client that leaves stops the render at once (the engine's stop flag is
// read with the step count and the bytes charged).
constexpr int64_t kLlamaBaseSteps = 10'000'000;
// The budget of a model's load: llama.cpp's capability probes and the trial
// render, all on fixed small inputs. Thirty times what the most costly
// real template of llama.cpp's models/templates takes (ByteDance-Seed-OSS,
// 64,000 steps in 65 ms of CPU; tencent-Hy3 54,000; every other under
// 40,000; the rows <template>/load of bench/llama_honest_renders_bench.cc).
// A template that spins at load fails within about a second of CPU, and
// its CPU backstop (jinja/bounds.h) is 6 seconds, ninety times what the
// costliest real load takes.
constexpr int64_t kLlamaLoadSteps = 2'000'000;
constexpr int64_t kLlamaStepsPerMessageSquared = 530;
constexpr int64_t kLlamaMaxSteps = 13'200'000'000;

::jinja::render_limits llama_render_limits(uint64_t messages, uint64_t input_bytes) {
  // From 2**32 messages on the square overflows; the cap is long reached.
  const uint64_t squared = messages >= (uint64_t{1} << 32) ? UINT64_MAX : messages * messages;
  ::jinja::render_limits out;
  out.steps = static_cast<int64_t>(
      jinja::render_limits_detail::grown(kLlamaBaseSteps, kLlamaStepsPerMessageSquared, squared, kLlamaMaxSteps));
  out.bytes = jinja::conversation_limits(messages, input_bytes).bytes;
  return out;
}

::jinja::render_limits render_limits_for(const Json& request) {
  const auto messages = request.find("messages");
  const uint64_t count = messages != request.end() && messages->is_array() ? messages->size() : 0;
  return llama_render_limits(count, dump_json(request).size());
}

int64_t unix_time() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class LlamaChatEngine final : public ChatEngine {
 public:
  LlamaChatEngine(const LoadOptions& options, const LoadProbe& probe);

  Json create_chat_completion(const Json& request, bool parse_tool_calls) override;
  void stream_chat_completion(const Json& request, const std::function<void(const Json&)>& on_chunk) override;
  int64_t count_tokens(std::string_view text) override;

 private:
  struct Prepared {
    common_chat_params chat;
    GenerationSettings settings;
    int64_t heap_backstop = 0;  // the request's, its render's and its tokenization's
  };
  Prepared prepare(const Json& request) const;
  std::vector<llama_token> prompt_tokens(const Prepared& p) const;
  // Throws ModelFileChangedError when the mapped model's file changed.
  void check_file() const;
  bool model_changed() const override { return files_ && !files_->intact(); }
  Json chunk(Json delta, const Json& finish_reason) const;

  // Declared first so that it outlives the handles: their release still logs.
  std::optional<VerboseLogScope> verbose_;
  std::string model_name_;
  bool use_jinja_ = true;
  llama_model_ptr model_;
  llama_context_ptr context_;
  common_chat_templates_ptr templates_;
  std::optional<PromptTokenizer> prompt_tokenizer_;
  // Declared last so that it ends first: the mapping guard before the
  // model's pages are unmapped.
  std::unique_ptr<MappedFiles> files_;
};

LlamaChatEngine::LlamaChatEngine(const LoadOptions& options, const LoadProbe& probe)
    : model_name_(options.model_path) {
  llama_process_init();
  if (options.verbose) verbose_.emplace();

  std::string template_name;
  if (options.chat_format) {
    if (!is_builtin_chat_format(*options.chat_format)) {
      throw ValueError("Unknown chat format '" + *options.chat_format + "': not one of llama.cpp's built-in formats");
    }
    template_name = *options.chat_format;
    use_jinja_ = false;
  }
  if (options.n_ctx < 0) throw ValueError("n_ctx must not be negative, got " + std::to_string(options.n_ctx));

  llama_model_params model_params = llama_model_default_params();
  model_params.n_gpu_layers = clamp_i32(options.n_gpu_layers);
  LoadedModel loaded = load_llama_model(options.model_path, model_params, probe);
  model_ = std::move(loaded.model);
  files_ = std::move(loaded.files);
  prompt_tokenizer_.emplace(model_.get());
  // The GGUF's own templates, the texts common_chat_templates_init parses
  // when no format name replaces them, are checked before llama.cpp's Jinja
  // engine takes them (template_check.h), and before the context is made.
  // The token texts are those common_chat_templates_init gives them.
  if (template_name.empty()) {
    const llama_vocab* vocab = llama_model_get_vocab(model_.get());
    auto token_text = [&](llama_token token) {
      return token == LLAMA_TOKEN_NULL ? std::string() : common_token_to_piece(vocab, token, true);
    };
    const std::string bos = token_text(llama_vocab_bos(vocab));
    const std::string eos = token_text(llama_vocab_eos(vocab));
    for (const char* name : {static_cast<const char*>(nullptr), "tool_use"}) {
      if (const char* text = llama_model_chat_template(model_.get(), name)) {
        check_chat_template(options.model_path, text, bos, eos);
      }
    }
  }

  llama_context_params context_params = llama_context_default_params();
  context_params.n_ctx = static_cast<uint32_t>(std::min<int64_t>(options.n_ctx, std::numeric_limits<uint32_t>::max()));
  if (options.n_threads) {
    context_params.n_threads = std::max(1, clamp_i32(*options.n_threads));
    context_params.n_threads_batch = context_params.n_threads;
  }
  context_.reset(llama_init_from_model(model_.get(), context_params));
  if (!context_) throw ValueError("Failed to create a llama.cpp context for " + options.model_path);

  try {
    // The probes of a load render the template dozens of times on fixed
    // small inputs: one budget of kLlamaLoadSteps steps and 256 MiB for all
    // of them, and its CPU backstop (jinja/bounds.h).
    const ::jinja::render_limits load_limits{.steps = kLlamaLoadSteps};
    const ::jinja::render_limits_scope limits(load_limits);
    const HeapBackstop backstop(load_limits);
    templates_ = common_chat_templates_init(model_.get(), template_name);
    // A trial rendering, so that a format that cannot render fails the load
    // rather than every request.
    common_chat_templates_inputs trial;
    trial.use_jinja = use_jinja_;
    common_chat_msg message;
    message.role = "user";
    message.content = "test";
    trial.messages.push_back(message);
    common_chat_templates_apply(templates_.get(), trial);
  } catch (const std::bad_alloc& e) {
    // The machine's memory, not the template's fault: not kept, the next
    // request loads again (runtime.h).
    throw ValueError(std::string("The chat template of ") + options.model_path + " cannot be used: " + e.what());
  } catch (const std::exception& e) {
    throw ChatTemplateError(std::string("The chat template of ") + options.model_path +
                            " cannot be used: " + bounded_failure_text(e.what()));
  } catch (const ::jinja::bound_exceeded& e) {
    // llama.cpp's probes of the template (and the trial above) passed a
    // bound of its engine.
    throw ChatTemplateError(std::string("The chat template of ") + options.model_path +
                            " cannot be used: " + bounded_failure_text(e.message));
  }
}

LlamaChatEngine::Prepared LlamaChatEngine::prepare(const Json& request) const {
  Prepared p;
  common_chat_templates_inputs inputs = chat_inputs(request, use_jinja_);
  // A stop (the client left) ends the render within a few thousand steps,
  // as it ends a generation.
  ::jinja::render_limits bounded = render_limits_for(request);
  bounded.stop = &stop_flag();
  const ::jinja::render_limits_scope limits(bounded);
  const HeapBackstop backstop(bounded);
  p.heap_backstop = ::jinja::bounds::heap_backstop(bounded.bytes);
  try {
    // Several calls in one answer where the template can express them.
    inputs.parallel_tool_calls = common_chat_templates_get_caps(templates_.get())["supports_parallel_tool_calls"];
    p.chat = common_chat_templates_apply(templates_.get(), inputs);
  } catch (const std::exception& e) {
    throw ValueError(std::string("llama.cpp could not render the chat template: ") + bounded_failure_text(e.what()));
  } catch (const ::jinja::bound_exceeded& e) {
    throw ValueError("The chat template of " + model_name_ + " failed: " + bounded_failure_text(e.message));
  }
  p.settings.temperature = number_or(request, "temperature", p.settings.temperature);
  p.settings.top_p = number_or(request, "top_p", p.settings.top_p);
  const auto max_tokens = request.find("max_tokens");
  if (max_tokens != request.end() && max_tokens->is_number()) {
    p.settings.max_tokens = static_cast<int64_t>(max_tokens->get<double>());
  }
  p.settings.stops = text_list(request, "stop");
  for (const std::string& stop : p.chat.additional_stops) {
    if (!stop.empty()) p.settings.stops.push_back(stop);
  }
  return p;
}

// The prompt is held against the context before it is tokenized, and
// tokenized under the request's heap backstop and stop (prompt_tokens.h).
std::vector<llama_token> LlamaChatEngine::prompt_tokens(const Prepared& p) const {
  return prompt_tokenizer_->tokenize(p.chat.prompt, {.n_ctx = llama_n_ctx(context_.get()),
                                                     .stop = &stop_flag(),
                                                     .heap_limit = p.heap_backstop});
}

void LlamaChatEngine::check_file() const {
  if (model_changed()) throw ModelFileChangedError(model_name_);
}

Json LlamaChatEngine::create_chat_completion(const Json& request, bool parse_tool_calls) {
  check_file();
  const Prepared p = prepare(request);
  Generation g = generate(context_.get(), model_.get(), prompt_tokens(p), p.settings, {}, stop_flag(),
                          [this] { check_file(); });
  g.text = text::decode_utf8_replace(g.text);

  Json message = Json::object();
  message["role"] = "assistant";
  message["content"] = g.text;
  std::string finish = g.finish_reason;
  const Json tools = request.contains("tools") ? request["tools"] : Json();
  if (parse_tool_calls && tools.is_array() && !tools.empty()) {
    if (auto calls = native_tool_calls(g.text, p.chat, tools)) {
      message["content"] = calls->content.empty() ? Json() : Json(calls->content);
      message["tool_calls"] = std::move(calls->tool_calls);
      finish = "tool_calls";
    }
  }
  Json choice = Json::object();
  choice["index"] = 0;
  choice["message"] = std::move(message);
  choice["finish_reason"] = finish;
  Json response = Json::object();
  response["id"] = "chatcmpl-" + encoding::uuid4_hex();
  response["object"] = "chat.completion";
  response["created"] = unix_time();
  response["model"] = model_name_;
  response["choices"] = Json::array({std::move(choice)});
  response["usage"] = {{"prompt_tokens", g.prompt_tokens},
                       {"completion_tokens", g.completion_tokens},
                       {"total_tokens", g.prompt_tokens + g.completion_tokens}};
  return response;
}

Json LlamaChatEngine::chunk(Json delta, const Json& finish_reason) const {
  Json choice = Json::object();
  choice["index"] = 0;
  choice["delta"] = std::move(delta);
  choice["finish_reason"] = finish_reason;
  Json out = Json::object();
  out["object"] = "chat.completion.chunk";
  out["model"] = model_name_;
  out["choices"] = Json::array({std::move(choice)});
  return out;
}

void LlamaChatEngine::stream_chat_completion(const Json& request, const std::function<void(const Json&)>& on_chunk) {
  check_file();
  const Prepared p = prepare(request);
  const Generation g = generate(context_.get(), model_.get(), prompt_tokens(p), p.settings,
                                [&](std::string_view piece) {
                                  Json delta = Json::object();
                                  delta["content"] = text::decode_utf8_replace(piece);
                                  on_chunk(chunk(std::move(delta), Json()));
                                },
                                stop_flag(), [this] { check_file(); });
  on_chunk(chunk(Json::object(), g.finish_reason));
}

int64_t LlamaChatEngine::count_tokens(std::string_view text) {
  const llama_vocab* vocab = llama_model_get_vocab(model_.get());
  const std::vector<llama_token> tokens =
      common_tokenize(vocab, std::string(text), /*add_special=*/false, /*parse_special=*/false);
  return static_cast<int64_t>(tokens.size());
}

}  // namespace

std::unique_ptr<ChatEngine> load_llama_engine(const LoadOptions& options) {
  return std::make_unique<LlamaChatEngine>(options, LoadProbe{});
}

std::unique_ptr<ChatEngine> load_llama_engine_probed(const LoadOptions& options, const LoadProbe& probe) {
  return std::make_unique<LlamaChatEngine>(options, probe);
}

}  // namespace tavllm::gguf
