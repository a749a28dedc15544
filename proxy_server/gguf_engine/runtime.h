// LlamaCppModelRuntime: GGUF models served in-process through llama.cpp,
// behind the model runtime contract (engine_base/runtime.h).
//
// Construction does no I/O and no llama.cpp work. The model is loaded by the
// first request (inside the generation lock) and kept for the runtime's life,
// but for a mapped model whose file changed (ChatEngine::model_changed): the
// request that meets the change fails with ModelFileChangedError, and the
// model is loaded again before the next.
// A failed load is tried again by the next request: the file may have been
// copied in or put right since. Only a chat template that cannot be used
// (ChatTemplateError) is kept, and only while the file stays the same: every
// later request fails with the same error without loading again (such a load
// can have cost many seconds of CPU, under the model's lock); once the file
// changes, the next request loads it again.
//
// run() converts the messages into llama.cpp messages with the model's system
// prompt and, when the request has tools, the tool instruction; sends one
// completion request to the engine; and assembles the result. Tools are
// handled in one of three modes decided from the settings (see
// promptcraft/tool_modes.h): pass-through (tool-call markup stays in the text,
// no tool calls reported), prompt-only (tools reach the model only through the
// instruction) or native (tools also go to llama.cpp). Tool calls are the
// engine's own, else parsed from the text, unless in pass-through mode.
//
// A stream queue only selects the engine's streamed mode for requests without
// tools: nothing is ever put on it, the answer arrives whole in the result,
// and a streamed result has no tool_calls.
//
// Stopping: a stop requested on the request's stop token (RunOptions), before
// or during its generation, whole or streamed, ends that generation before
// its next token (one not begun yet, before its first), and run() throws
// RuntimeStateError "The generation was stopped" (kGenerationStopped); one
// that has generated its last token already returns its result.
//
// Logging: logger "llm.llamacpp"; with tools, two debug lines per request,
// built only when debug is enabled.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/file_identity.h"
#include "core/json.h"
#include "engine_base/runtime.h"
#include "gguf_engine/chat_engine.h"

namespace tavllm::gguf {

using engine::RunOptions;
using engine::RuntimeResult;
using promptcraft::ModelConfig;

class LlamaCppModelRuntime : public engine::BaseModelRuntime {
 public:
  // Keeps `config` (shared with the caller) and the loader; `client` stays
  // null. `loader` makes the engine of a model; the default loads it with
  // llama.cpp. Throws TypeError for a null `config`.
  explicit LlamaCppModelRuntime(std::shared_ptr<ModelConfig> config, EngineLoader loader = {});
  ~LlamaCppModelRuntime() override;

  // One generation; takes `lock` for the whole of it. `messages` is not
  // changed; `user_data` and `options.user_agent` are ignored.
  // Throws HttpError 400 for a request check_request refuses (before the
  // lock), what the load threw (see _ensure_ready), HttpError 400 "messages
  // do not contain usable text content" (after the load),
  // TypeError for tools or a tool choice of the wrong kind,
  // RuntimeStateError when stopped (see "Stopping" above), and what the
  // engine throws; `finish_reason` keeps the value it had reached.
  RuntimeResult run(std::vector<ChatMessage>& messages, const std::optional<std::string>& user_data,
                    const RunOptions& options = {}) override;

  // What llama.cpp's chat code cannot take safely: values or JSON texts
  // nested deeper than the request reader admits
  // (gguf_engine/request_nesting.h), and tools that would cost its
  // conversion more than their budget (gguf_engine/tool_budget.h).
  void check_request(const std::vector<ChatMessage>& messages, const RunOptions& options) const override;

  // Loads the model into `client` unless it is there (a client whose model
  // changed is dropped first). REQUIRES: `lock` held.
  // Load options come from `config` in a fixed order: model_path, n_ctx
  // (context_size), n_gpu_layers, verbose, then n_threads when threads > 0,
  // then chat_format when it is non-empty; values are passed unchecked.
  // A failure propagates unchanged and leaves `client` null, and the next
  // call loads again; except a ChatTemplateError, which is kept with the
  // model file's identity (core/file_identity.h: device, inode, size,
  // modification and change times, as stat gave them before that load) and
  // the load options.
  // While stat gives the same identity and the options are the same, later
  // calls rethrow that same exception object without calling the loader;
  // once either differs, or stat fails, it is dropped and the model loaded
  // again. When stat fails before a load, nothing of it is kept.
  void _ensure_ready();

  // Tokens of `text` (no BOS, no special-token parsing): 0 for "", the
  // model's count once loaded, else (and when tokenising fails) the number
  // of code points. Never throws. REQUIRES: `lock` held or no generation
  // running (it reads `client`).
  int64_t _count_tokens(std::string_view text);

  // The loaded model's engine; null until the first successful load.
  std::unique_ptr<ChatEngine> client;

 private:
  // The completion request map and the flags run() decides it by.
  struct Request;
  Request prepare(const std::vector<ChatMessage>& messages, const RunOptions& options) const;
  // run() once the model is ready. REQUIRES: `lock` held, `client` set.
  RuntimeResult generate_locked(std::vector<ChatMessage>& messages, const RunOptions& options);
  RuntimeResult whole_completion(const Request& request);
  RuntimeResult streamed_completion(const Request& request);

  // A chat-template failure and what it was loaded from.
  struct KeptFailure {
    std::exception_ptr error;
    LoadOptions options;
    fs::FileIdentity file;
  };

  EngineLoader loader_;
  // The kept load failure (see _ensure_ready). Guarded by `lock`.
  std::optional<KeptFailure> kept_failure_;
};

}  // namespace tavllm::gguf
