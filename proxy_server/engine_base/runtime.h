// The model runtime contract.
//
// Every model runtime (NPU, llama.cpp) derives from BaseModelRuntime and
// answers one entry point, run(). The front end holds a runtime, calls run()
// from its request threads, and gets a RuntimeResult back in one shape.
//
// Locking: `lock` serialises generations. Each generation holds it from model
// set-up to result assembly and releases it on every way out, also when it
// fails. It is not reentrant: a runtime never starts a generation of its own
// while holding it. Work that touches no model state (tool normalisation,
// tool-result rewriting) runs before the lock is taken.
//
// Streaming: when a StreamQueue is given, the runtime puts StreamItems on it
// during its generation only: ("token", piece) for each emitted piece of raw
// model text and ("status", "FINISH" / "ERROR") for each status the SDK
// reports. No end marker: the return (or failure) of run() ends the stream.
//
// Stopping: a caller that no longer wants the answer (its client has gone)
// requests a stop on the RunOptions' stop token. The request is remembered:
// one made before the generation begins (while it waits for the lock or the
// model's load) stops it as soon as it begins, one made during it stops it
// before its next token; each runtime says what a stopped run returns or
// throws. A token belongs to one call of run(), so no stop reaches another.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "core/json.h"
#include "core/stream.h"
#include "core/types.h"
#include "promptcraft/model_config.h"

namespace tavllm::engine {

using promptcraft::ModelConfig;

// Stop sequences of a request: one text or a list of texts.
using StopSpec = std::variant<std::string, std::vector<std::string>>;

// The request parameters of run() after `messages` and `user_data`, in order.
// Absent values mean "not given": the model's settings apply.
struct RunOptions {
  // The caller's queue; it must outlive the call. nullptr = no streaming.
  StreamQueue* stream_queue = nullptr;
  std::optional<double> temperature{};
  std::optional<double> top_p{};
  std::optional<int64_t> max_tokens{};
  std::optional<StopSpec> stop{};
  std::optional<std::vector<ChatCompletionTool>> tools{};
  // A text ("auto", "none", "required", ...) or a map; nullopt = not given.
  std::optional<Json> tool_choice{};
  std::optional<std::string> user_agent{};
  // Not a request parameter: the caller's way to stop this generation (see
  // "Stopping" above). The default token is never stopped.
  std::stop_token stop_token{};
};

// What one generation returns: a new value owned by the caller.
struct RuntimeResult {
  // The answer without tool-call markup and reasoning; nullopt when only
  // tool calls remained.
  std::optional<std::string> text{};
  int64_t token_count = 0;
  // A copy of the runtime's finish reason at the end of the generation:
  // "stop", "length", "tool_calls", or llama.cpp's own reason.
  std::string finish_reason = "stop";
  // Absent only for an answer that the llama.cpp runtime streamed.
  std::optional<std::vector<ToolCall>> tool_calls{};
  // NPU runtime only: the SDK's token ids and final run status.
  std::optional<std::vector<int>> token_ids{};
  std::optional<RunStatus> status{};

  bool operator==(const RuntimeResult&) const = default;
};

class BaseModelRuntime {
 public:
  // Keeps `config` (shared with the caller, neither copied nor validated).
  // Does no other work: no file is read and no model is loaded.
  explicit BaseModelRuntime(std::shared_ptr<ModelConfig> config);
  virtual ~BaseModelRuntime();
  BaseModelRuntime(const BaseModelRuntime&) = delete;
  BaseModelRuntime& operator=(const BaseModelRuntime&) = delete;

  // One generation. `messages` may be changed in place (tool results
  // rewritten by hooks, a stored system message put back). `user_data` is
  // handed to the SDK unchanged and otherwise ignored.
  // Throws the generation's error (the lock released first, finish_reason
  // unchanged since it was last set); the NPU runtime may throw
  // RoutedResponse before or between its generations, never with the lock held.
  virtual RuntimeResult run(std::vector<ChatMessage>& messages, const std::optional<std::string>& user_data,
                            const RunOptions& options = {}) = 0;

  // Refuses a request this runtime cannot take, whatever its model does,
  // with HttpError 400 naming the field at fault; run() refuses such a request
  // the same way before it takes `lock`. A front end calls it as it admits
  // a request, so that a streamed answer is refused with a status rather
  // than an error event. Takes no lock and touches no model. The default
  // accepts every request.
  virtual void check_request(const std::vector<ChatMessage>& messages, const RunOptions& options) const;

  // Finish reason of the most recent generation ("stop" at first). Safe to
  // read from any thread while a generation writes it.
  std::string finish_reason() const;
  void set_finish_reason(std::string reason);

  // The model's settings, shared with the caller.
  std::shared_ptr<ModelConfig> config;
  // Held by each generation; see the file comment.
  std::mutex lock;

 private:
  mutable std::mutex finish_reason_mutex_;
  std::string finish_reason_ = "stop";
};

// The hand-over signal of the NPU runtime: the request goes back to the
// front end for forwarding to a cloud model. Not a failure, so it derives
// from std::exception only.
class RoutedResponse : public std::exception {
 public:
  RoutedResponse(std::vector<ChatMessage> messages, std::vector<ChatMessage> original_messages,
                 std::string dest = "cloud");
  ~RoutedResponse() override;
  const char* what() const noexcept override;

  // The system prompt rebuilt without the skills section (with the chosen
  // skill's text, if any), then the rest of the conversation.
  std::vector<ChatMessage> messages;
  // The request's messages as changed in place by run().
  std::vector<ChatMessage> original_messages;
  std::string dest;
};

}  // namespace tavllm::engine
