#include "server/chat_service.h"

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <stop_token>

#include "core/encoding.h"
#include "core/log.h"
#include "core/stream.h"
#include "core/text.h"
#include "core/work_thread.h"
#include "promptcraft/messages.h"
#include "server/api_error.h"
#include "server/stream_filter.h"

namespace tavllm::app {
namespace {

// A kind the runtimes never put on a queue: the worker's own end marker.
constexpr const char* kEndOfRun = "end-of-run";

int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Json tool_calls_json(const std::vector<ToolCall>& calls, bool indexed) {
  Json list = Json::array();
  for (size_t i = 0; i < calls.size(); ++i) {
    Json call = Json::object();
    if (indexed) call["index"] = i;
    call["id"] = calls[i].id;
    call["type"] = calls[i].type;
    call["function"] = Json{{"name", calls[i].function.name}, {"arguments", calls[i].function.arguments}};
    list.push_back(std::move(call));
  }
  return list;
}

bool has_tool_calls(const engine::RuntimeResult& result) {
  return result.tool_calls && !result.tool_calls->empty();
}

Json usage_json(int64_t prompt_tokens, int64_t completion_tokens) {
  return Json{{"prompt_tokens", prompt_tokens},
              {"completion_tokens", completion_tokens},
              {"total_tokens", prompt_tokens + completion_tokens}};
}

struct ChunkMaker {
  std::string id = new_completion_id();
  int64_t created = unix_now();
  std::string model;

  Json make(Json delta, Json finish_reason = nullptr) const {
    Json choice = Json::object();
    choice["index"] = 0;
    choice["delta"] = std::move(delta);
    choice["logprobs"] = nullptr;
    choice["finish_reason"] = std::move(finish_reason);
    Json chunk = Json::object();
    chunk["id"] = id;
    chunk["object"] = "chat.completion.chunk";
    chunk["created"] = created;
    chunk["model"] = model;
    chunk["choices"] = Json::array({std::move(choice)});
    return chunk;
  }
};

}  // namespace

std::string new_completion_id() { return "chatcmpl-" + encoding::uuid4_hex(); }

CloudRelay::~CloudRelay() = default;

const char* ClientGone::what() const noexcept { return "the client has left"; }

ChatService::ChatService(ModelHost& models, std::shared_ptr<CloudRelay> cloud)
    : models_(models), cloud_(std::move(cloud)) {}

namespace {

// The tools' share of the prompt, estimated as messages are: characters of
// their JSON text divided by 4.
int64_t estimate_tools_tokens(const std::optional<std::vector<ChatCompletionTool>>& tools) {
  if (!tools || tools->empty()) return 0;
  return static_cast<int64_t>(text::length(dump_json(Json(*tools))) / 4);
}

}  // namespace

HostedModel& ChatService::admit(ChatRequest& request) {
  HostedModel& model = models_.find(request.model);
  const int64_t estimate = promptcraft::estimate_token_count(request.messages);
  const int64_t limit = model.config->context_size;
  if (limit > 0 && estimate > limit) {
    throw ApiError(400,
                   "This model's maximum context length is " + std::to_string(limit) +
                       " tokens. However, your messages resulted in about " + std::to_string(estimate) +
                       " tokens. Please reduce the length of the messages.",
                   "invalid_request_error", "messages", "context_length_exceeded");
  }
  // Tools that cannot fit either are refused before a runtime converts them
  // (llama.cpp's conversion of tools into a grammar is costly).
  const int64_t with_tools = estimate + estimate_tools_tokens(request.options.tools);
  if (limit > 0 && with_tools > limit) {
    throw ApiError(400,
                   "This model's maximum context length is " + std::to_string(limit) +
                       " tokens. However, your messages and tools resulted in about " + std::to_string(with_tools) +
                       " tokens. Please reduce the length of the messages or tools.",
                   "invalid_request_error", "tools", "context_length_exceeded");
  }
  model.runtime->check_request(request.messages, request.options);
  return model;
}

namespace {

engine::RuntimeResult relay(CloudRelay* cloud, const engine::RoutedResponse& routed, engine::RunOptions options) {
  if (cloud == nullptr) {
    throw ApiError(503,
                   "This request was routed to a cloud model, but the server has no cloud API configured "
                   "(start it with --cloud FILE.yaml).",
                   "server_error", "", "cloud_not_configured");
  }
  options.stream_queue = nullptr;
  return cloud->complete(routed.messages, options);
}

}  // namespace

ChatService::ClientWatch::~ClientWatch() = default;

namespace {

// The stop of one generation, requested when its client leaves: by the watch
// (may be null) from its own thread, or by the caller. The request is kept,
// so a generation that has not begun yet stops as soon as it begins.
class StopOnLeave {
 public:
  explicit StopOnLeave(ChatService::ClientWatch* watch) : watch_(watch) {
    if (watch_ != nullptr) watch_->start([this] { stop_.request_stop(); });
  }
  ~StopOnLeave() { end(); }
  StopOnLeave(const StopOnLeave&) = delete;
  StopOnLeave& operator=(const StopOnLeave&) = delete;

  std::stop_token token() const { return stop_.get_token(); }
  void request() { stop_.request_stop(); }
  bool requested() const { return stop_.stop_requested(); }
  // Stops watching; true when the client has left.
  bool end() {
    if (watch_ != nullptr) watch_->stop();
    watch_ = nullptr;
    return requested();
  }

 private:
  std::stop_source stop_;
  ChatService::ClientWatch* watch_;
};

}  // namespace

Json ChatService::complete(ChatRequest& request, ClientWatch* watch) { return complete(request, admit(request), watch); }

Json ChatService::complete(ChatRequest& request, HostedModel& model, ClientWatch* watch, const ModelFree& model_free) {
  const int64_t prompt_tokens = promptcraft::estimate_token_count(request.messages);
  std::string model_name = model.name;
  engine::RunOptions options = request.options;
  options.stream_queue = nullptr;
  StopOnLeave departure(watch);
  options.stop_token = departure.token();
  engine::RuntimeResult result;
  try {
    struct Free {
      const ModelFree& call;
      ~Free() {
        if (call) call();
      }
    } free{model_free};
    result = model.runtime->run(request.messages, std::nullopt, options);
  } catch (const engine::RoutedResponse& routed) {
    if (departure.end()) throw ClientGone();
    result = relay(cloud_.get(), routed, options);
    model_name = cloud_->model_name();
  } catch (...) {
    // A stopped generation's error is not the request's.
    if (departure.end()) throw ClientGone();
    throw;
  }
  if (departure.end()) throw ClientGone();

  Json message = Json::object();
  message["role"] = "assistant";
  message["content"] = result.text ? Json(*result.text) : Json(nullptr);
  if (has_tool_calls(result)) message["tool_calls"] = tool_calls_json(*result.tool_calls, false);
  Json choice = Json::object();
  choice["index"] = 0;
  choice["message"] = std::move(message);
  choice["logprobs"] = nullptr;
  choice["finish_reason"] = result.finish_reason;

  Json out = Json::object();
  out["id"] = new_completion_id();
  out["object"] = "chat.completion";
  out["created"] = unix_now();
  out["model"] = model_name;
  out["choices"] = Json::array({std::move(choice)});
  out["usage"] = usage_json(prompt_tokens, result.token_count);
  return out;
}

void ChatService::stream(ChatRequest& request, HostedModel& model, const ChunkSink& sink, ClientWatch* watch,
                         const Heartbeat& heartbeat, const ModelFree& model_free) {
  const int64_t prompt_tokens = promptcraft::estimate_token_count(request.messages);
  ChunkMaker chunks;
  chunks.model = model.name;

  StreamQueue queue;
  StopOnLeave departure(watch);
  engine::RunOptions options = request.options;
  options.stream_queue = &queue;
  options.stop_token = departure.token();
  engine::RuntimeResult result;
  std::exception_ptr failure;
  // The runtime renders the chat template on this thread.
  WorkThread worker([&] {
    try {
      result = model.runtime->run(request.messages, std::nullopt, options);
    } catch (...) {
      failure = std::current_exception();
    }
    if (model_free) model_free();
    queue.put({kEndOfRun, ""});
  });

  // The worker borrows this frame (queue, result, request): it is joined on
  // every way out, told to stop first on a way out by an exception.
  struct Joiner {
    WorkThread& thread;
    StopOnLeave& departure;
    ~Joiner() {
      if (!thread.joinable()) return;
      departure.request();
      thread.join();
    }
  } joiner{worker, departure};

  // Once the client has gone nothing more is sent; the runtime stops the
  // generation itself, and its remaining pieces are drained.
  auto send = [&](const Json& chunk) {
    if (!departure.requested() && !sink(chunk)) departure.request();
  };
  bool generating = false;  // a piece arrived
  StreamFilter filter(request.options.tools && !request.options.tools->empty());
  send(chunks.make(Json{{"role", "assistant"}, {"content", ""}}));
  for (;;) {
    std::optional<StreamItem> next = heartbeat ? queue.get(heartbeat_interval_) : queue.get();
    if (!next) {
      if (!departure.requested() && !heartbeat()) departure.request();
      continue;
    }
    StreamItem item = std::move(*next);
    if (item.kind == kEndOfRun) break;
    if (item.kind != "token") continue;  // statuses: the result carries the finish reason
    generating = true;
    if (departure.requested()) continue;
    std::string text = filter.feed(item.value);
    if (!text.empty()) send(chunks.make(Json{{"content", std::move(text)}}));
  }
  worker.join();
  if (departure.end()) throw ClientGone();

  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const engine::RoutedResponse& routed) {
      result = relay(cloud_.get(), routed, request.options);
      chunks.model = cloud_->model_name();
      if (result.text && !result.text->empty()) send(chunks.make(Json{{"content", *result.text}}));
    }
  } else if (!generating) {
    // A runtime that answers whole (llama.cpp) streams nothing of its own.
    if (result.text && !result.text->empty()) send(chunks.make(Json{{"content", *result.text}}));
  } else if (std::string rest = filter.finish(); !rest.empty()) {
    send(chunks.make(Json{{"content", std::move(rest)}}));
  }

  Json delta = Json::object();
  if (has_tool_calls(result)) delta["tool_calls"] = tool_calls_json(*result.tool_calls, true);
  send(chunks.make(std::move(delta), result.finish_reason));
  if (request.include_usage) {
    Json usage = chunks.make(Json::object());
    usage["choices"] = Json::array();
    usage["usage"] = usage_json(prompt_tokens, result.token_count);
    send(usage);
  }
}

}  // namespace tavllm::app
