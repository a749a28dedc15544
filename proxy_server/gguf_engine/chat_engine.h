// The chat engine: what the llama.cpp runtime asks of a loaded model.
//
// An engine turns one OpenAI-shaped completion request map into an
// OpenAI-shaped response map (or into chunk maps through a callback) and counts
// tokens. LlamaCppModelRuntime owns exactly one engine once its model is
// loaded; the engine on llama.cpp comes from load_llama_engine
// (gguf_engine/llama_engine.h), and tests put scripted engines in its place.
//
// Request map, keys in this order (values as the runtime sends them):
//   "messages"    list of llama.cpp message maps (role, content, name,
//                 tool_call_id, tool_calls)
//   "temperature", "top_p"   numbers
//   "max_tokens"  integer or null (null or <= 0: up to the end of the context)
//   "stop"        list of texts or null
//   "stream"      boolean (only meaningful to stream_chat_completion)
//   "tools"       list of tool definitions or null
//   "tool_choice" null, a text ("auto", "none", "required") or a map
//
// Response map: {"choices": [{"message": {"role", "content", "tool_calls"?},
// "finish_reason"}], "usage": {"prompt_tokens", "completion_tokens",
// "total_tokens"}}. Chunk map: {"choices": [{"delta": {"content"?},
// "finish_reason": text or null}]}.
//
// Stopping: request_stop() (any thread) asks the generation running now to
// end; both completion calls check it at least before each token they
// generate and then throw RuntimeStateError kGenerationStopped.
// The request stays until clear_stop(), so one made just before a call stops
// that call at once; the runtime clears it when it starts a generation.
//
// Thread safety: an engine serves one call at a time; the runtime calls it
// only while it holds its generation lock. count_tokens reads the vocabulary
// only. request_stop, clear_stop and stop_requested are safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "core/json.h"

namespace tavllm::gguf {

// A model file whose chat template cannot be used: "The chat template of
// <model> cannot be used: <reason>", thrown by the load. A ValueError (its
// kind name included) that the runtime can tell apart: the file itself is at
// fault, so loading it again fails the same way until the file changes.
class ChatTemplateError : public ValueError {
 public:
  explicit ChatTemplateError(const std::string& message) : ValueError(message) {}
  ~ChatTemplateError() override;
};

// A request during which the model's file changed under its mapped weights
// (llama_model_load.h): "The file of <model> changed while the model was
// in use; it is loaded again". A RuntimeStateError the runtime can tell
// apart: it drops the engine, and the next request loads the model again.
class ModelFileChangedError : public RuntimeStateError {
 public:
  explicit ModelFileChangedError(const std::string& model_path)
      : RuntimeStateError("The file of " + model_path + " changed while the model was in use; it is loaded again") {}
  ~ModelFileChangedError() override;
};

// The message of the RuntimeStateError a stopped generation ends with.
inline constexpr const char* kGenerationStopped = "The generation was stopped";

// How a model is loaded, from the model's settings. Fields are in the order
// in which the runtime assembles them; the optional ones are set only when
// the setting asks for them.
struct LoadOptions {
  std::string model_path{};
  int64_t n_ctx = 0;
  int64_t n_gpu_layers = 0;
  bool verbose = false;
  std::optional<int64_t> n_threads{};         // only for `threads` > 0
  std::optional<std::string> chat_format{};   // only for a non-empty name

  bool operator==(const LoadOptions&) const = default;
};

// {"model_path", "n_ctx", "n_gpu_layers", "verbose", then "n_threads" and
// "chat_format" when set}, in that order.
Json to_json(const LoadOptions& options);

class ChatEngine {
 public:
  virtual ~ChatEngine();

  // One whole completion. With `native_tool_calls` and tools in the request,
  // tool calls the model wrote in its chat format are reported as the
  // message's "tool_calls" (content then without them); without it the
  // content is the model's text as generated. Throws tavllm::Error kinds for a request the model
  // cannot serve (ValueError for a prompt longer than the context, a message
  // list llama.cpp refuses, a template failure), RuntimeStateError when
  // stopped, ModelFileChangedError when the model's file changed before or
  // during the request.
  virtual Json create_chat_completion(const Json& request, bool native_tool_calls = true) = 0;

  // One streamed completion: `on_chunk` receives each chunk map in order,
  // on the calling thread, before this returns; the last chunk carries the
  // finish reason. Throws as create_chat_completion, possibly after some
  // chunks were delivered; an exception from `on_chunk` ends the generation
  // and propagates.
  virtual void stream_chat_completion(const Json& request, const std::function<void(const Json&)>& on_chunk) = 0;

  // See "Stopping" above.
  void request_stop() { stop_.store(true); }
  void clear_stop() { stop_.store(false); }
  bool stop_requested() const { return stop_.load(); }

  // Tokens of `text` under the model's tokenizer with no BOS added and no
  // special-token text parsed, so the counts of a text's pieces sum to about
  // the count of the text. Throws on a tokenizer failure.
  virtual int64_t count_tokens(std::string_view text) = 0;

  // Whether the model's file changed since it loaded, so that the engine
  // cannot answer as it did (ModelFileChangedError): the runtime then loads
  // the model again before the next request. False for an engine whose
  // weights are its own.
  virtual bool model_changed() const { return false; }

 protected:
  // For engines that hand the flag to a generation loop.
  const std::atomic<bool>& stop_flag() const { return stop_; }

 private:
  std::atomic<bool> stop_{false};
};

// Makes the engine of a model; throws the load failure.
using EngineLoader = std::function<std::unique_ptr<ChatEngine>(const LoadOptions&)>;

}  // namespace tavllm::gguf
