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

// Thrown instead of an answer (whole, or the rest of a stream) whose client
// has left: there is no one to answer. Not an error of the request.
class ClientGone : public std::exception {
 public:
  const char* what() const noexcept override;
};

class ChatService {
 public:
  // `cloud` answers requests a runtime hands back (RoutedResponse); null
  // means such requests fail with 503.
  ChatService(ModelHost& models, std::shared_ptr<CloudRelay> cloud);

  // Tells a generation that its client has left.
  class ClientWatch {
   public:
    virtual ~ClientWatch();
    // From now on, calls `on_leave` (from any thread) at least once when the
    // client leaves, until stop().
    virtual void start(std::function<void()> on_leave) = 0;
    // `on_leave` is not running and is not called again once this returns;
    // calling it again does nothing.
    virtual void stop() = 0;
  };

  // A whole answer: a "chat.completion" object. Throws ApiError for a
  // request the server refuses (unknown model 404, context too long 400,
  // routed without a cloud 503) and the runtime's own errors. With a watch,
  // a client that leaves has its generation stopped (by the runtimes that can
  // stop one; see engine::RunOptions::stop_token), also when it leaves before
  // the generation began, and ClientGone is thrown.
  Json complete(ChatRequest& request, ClientWatch* watch = nullptr);

  // Called once the model's runtime is done with a request (its run()
  // returned or threw), before the answer is sent or relayed to the cloud:
  // the model may take its next request then. Called from the generation's
  // thread, at most once.
  using ModelFree = std::function<void()>;

  // complete() on a request already admitted to `model`.
  Json complete(ChatRequest& request, HostedModel& model, ClientWatch* watch, const ModelFree& model_free = {});

  // Receives one "chat.completion.chunk" object; returns false when the
  // client has gone, which stops the generation.
  using ChunkSink = std::function<bool(const Json& chunk)>;

  // The model a request goes to, after the checks that come before any
  // generation (unknown model 404, several models and none named 400,
  // messages or tools too long for the context 400, and what the model's
  // runtime refuses in check_request, 400).
  HostedModel& admit(ChatRequest& request);

  // A streamed answer on an admitted request: a first chunk with the role,
  // one chunk per generated piece as it arrives (tool-call markup held
  // back), a last chunk with the finish reason (and the tool calls), then,
  // when asked, a usage chunk. Throws the generation's error after what was
  // already sent. When the sink or the watch (may be null) reports the
  // client gone during the generation, it is stopped as for complete(),
  // nothing more is sent, and ClientGone is thrown once it is over; a sink
  // that fails after it only ends the sending. The heartbeat (may be empty)
  // runs after each heartbeat interval in which the generation gave nothing
  // (a llama.cpp model gives nothing until its answer is whole), so that a
  // proxy with an idle timeout keeps the stream; false from it counts as a
  // sink that failed.
  using Heartbeat = std::function<bool()>;
  void stream(ChatRequest& request, HostedModel& model, const ChunkSink& sink, ClientWatch* watch = nullptr,
              const Heartbeat& heartbeat = {}, const ModelFree& model_free = {});

  // 1 s by default. Not thread-safe: set it before serving.
  void set_heartbeat_interval(std::chrono::milliseconds interval) { heartbeat_interval_ = interval; }
  std::chrono::milliseconds heartbeat_interval() const { return heartbeat_interval_; }

  ModelHost& models() { return models_; }

 private:
  ModelHost& models_;
  std::shared_ptr<CloudRelay> cloud_;
  std::chrono::milliseconds heartbeat_interval_{1000};
};

// "chatcmpl-" and 32 hexadecimal digits.
std::string new_completion_id();

}  // namespace tavllm::app
