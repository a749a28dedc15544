// One chat-completions request from its parsed form to OpenAI-shaped answers.
// Shared by the HTTP server and the chat command, so both take one path.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "core/json.h"
#include "server/chat_request.h"
#include "server/cloud_relay.h"
#include "server/model_host.h"

namespace tavllm::app {

// Thrown instead of a whole answer whose client has left: there is no one
// to answer. Not an error of the request.
class ClientGone : public std::exception {
 public:
  const char* what() const noexcept override;
};

class ChatService {
 public:
  // `cloud` answers requests a runtime hands back (RoutedResponse); null
  // means such requests fail with 503.
  ChatService(ModelHost& models, std::shared_ptr<CloudRelay> cloud);

  // Tells a whole answer's generation that its client has left.
  class ClientWatch {
   public:
    virtual ~ClientWatch();
    // From now on, calls `on_leave` (from any thread) once the client has
    // left, and again from time to time, until stop().
    virtual void start(std::function<void()> on_leave) = 0;
    // `on_leave` is not running and is not called again once this returns;
    // calling it again does nothing.
    virtual void stop() = 0;
  };

  // A whole answer: a "chat.completion" object. Throws ApiError for a
  // request the server refuses (unknown model 404, context too long 400,
  // routed without a cloud 503) and the runtime's own errors. With a watch
  // and a model whose whole generations can be stopped (a queue-neutral one
  // through `interrupt`, any other through `interrupt_caller`), a client that
  // leaves has the generation stopped, and ClientGone is thrown.
  Json complete(ChatRequest& request, ClientWatch* watch = nullptr);

  // Receives one "chat.completion.chunk" object; returns false when the
  // client has gone, which stops the generation.
  using ChunkSink = std::function<bool(const Json& chunk)>;

  // The model a request goes to, after the checks that come before any
  // generation (unknown model 404, several models and none named 400,
  // context too long 400).
  HostedModel& admit(ChatRequest& request);

  // Sends something the client ignores (an event-stream comment); returns
  // false when the client has gone.
  using AliveProbe = std::function<bool()>;

  // A streamed answer on an admitted request: a first chunk with the role,
  // one chunk per generated piece as it arrives (tool-call markup held
  // back), a last chunk with the finish reason (and the tool calls), then,
  // when asked, a usage chunk. Throws the generation's error after what was
  // already sent. When the sink or the probe reports the client gone, the
  // generation is stopped through the model's interrupt and nothing more is
  // sent. The probe (may be empty) runs after each probe interval without a
  // piece, so a client that leaves while the model is silent (a runtime
  // that answers whole) is noticed too.
  void stream(ChatRequest& request, HostedModel& model, const ChunkSink& sink, const AliveProbe& probe = {});

  // How long a stream stays silent before the probe runs; 1 s by default.
  void set_probe_interval(std::chrono::milliseconds interval) { probe_interval_ = interval; }

  ModelHost& models() { return models_; }

 private:
  // A whole generation, stopped when `watch` reports the client gone: on a
  // private queue for a queue-neutral model, else by this thread's id.
  engine::RuntimeResult run_watched(HostedModel& model, ChatRequest& request, engine::RunOptions options,
                                    ClientWatch& watch);

  ModelHost& models_;
  std::shared_ptr<CloudRelay> cloud_;
  std::chrono::milliseconds probe_interval_{1000};
};

// "chatcmpl-" and 32 hexadecimal digits.
std::string new_completion_id();

}  // namespace tavllm::app
