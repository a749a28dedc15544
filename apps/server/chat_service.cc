#include "server/chat_service.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <thread>

#include "core/encoding.h"
#include "core/log.h"
#include "core/stream.h"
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

engine::RuntimeResult ChatService::run_watched(HostedModel& model, ChatRequest& request, engine::RunOptions options,
                                              ClientWatch& watch) {
  // The queue only marks the generation to stop; what it receives is
  // dropped with it. A runtime that a queue would change is told instead
  // which thread runs the generation: this one, which runs nothing else
  // until the watch has stopped.
  StreamQueue queue;
  std::function<void()> stop_generation;
  if (model.queue_neutral) {
    options.stream_queue = &queue;
    stop_generation = [&model, &queue] { model.interrupt(&queue); };
  } else {
    stop_generation = [&model, caller = std::this_thread::get_id()] { model.interrupt_caller(caller); };
  }
  std::atomic<bool> client_gone{false};
  // Repeated by the watch until the generation is over: one that has not
  // begun yet ignores the interrupt, and the runtimes stop only the
  // generation of `queue` or of this thread.
  watch.start([&] {
    client_gone = true;
    stop_generation();
  });
  struct Stop {
    ClientWatch& watch;
    ~Stop() { watch.stop(); }
  } stop{watch};
  std::exception_ptr failure;
  engine::RuntimeResult result;
  try {
    result = model.runtime->run(request.messages, std::nullopt, options);
  } catch (...) {
    failure = std::current_exception();
  }
  watch.stop();
  if (client_gone) throw ClientGone();
  if (failure) std::rethrow_exception(failure);
  return result;
}

Json ChatService::complete(ChatRequest& request, ClientWatch* watch) {
  HostedModel& model = admit(request);
  const int64_t prompt_tokens = promptcraft::estimate_token_count(request.messages);
  std::string model_name = model.name;
  engine::RunOptions options = request.options;
  options.stream_queue = nullptr;
  engine::RuntimeResult result;
  try {
    const bool stoppable = model.queue_neutral ? static_cast<bool>(model.interrupt)
                                               : static_cast<bool>(model.interrupt_caller);
    if (watch != nullptr && stoppable) {
      result = run_watched(model, request, options, *watch);
    } else {
      result = model.runtime->run(request.messages, std::nullopt, options);
    }
  } catch (const engine::RoutedResponse& routed) {
    result = relay(cloud_.get(), routed, options);
    model_name = cloud_->model_name();
  }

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

void ChatService::stream(ChatRequest& request, HostedModel& model, const ChunkSink& sink, const AliveProbe& probe) {
  const int64_t prompt_tokens = promptcraft::estimate_token_count(request.messages);
  ChunkMaker chunks;
  chunks.model = model.name;

  StreamQueue queue;
  engine::RunOptions options = request.options;
  options.stream_queue = &queue;
  engine::RuntimeResult result;
  std::exception_ptr failure;
  std::thread worker([&] {
    try {
      result = model.runtime->run(request.messages, std::nullopt, options);
    } catch (...) {
      failure = std::current_exception();
    }
    queue.put({kEndOfRun, ""});
  });

  // The worker borrows this frame (queue, result, request): it is joined on
  // every way out, after being told to stop when the client has gone.
  struct Joiner {
    std::thread& thread;
    ~Joiner() {
      if (thread.joinable()) thread.join();
    }
  } joiner{worker};

  bool client_gone = false;
  bool generating = false;  // a piece arrived, so our generation holds the model
  bool interrupted = false;
  auto stop_if_gone = [&] {
    if (client_gone && generating && !interrupted && model.interrupt) {
      interrupted = true;
      model.interrupt(&queue);
    }
  };
  auto send = [&](const Json& chunk) {
    if (!client_gone && !sink(chunk)) client_gone = true;
    stop_if_gone();
  };

  StreamFilter filter(request.options.tools && !request.options.tools->empty());
  send(chunks.make(Json{{"role", "assistant"}, {"content", ""}}));
  for (;;) {
    std::optional<StreamItem> item = probe ? queue.get(probe_interval_) : queue.get();
    if (!item) {
      if (!client_gone && !probe()) client_gone = true;
      // Until the generation is over: one that has not begun yet ignores
      // the interrupt, and the runtimes stop only the generation of `queue`.
      if (client_gone && model.interrupt) model.interrupt(&queue);
      continue;
    }
    if (item->kind == kEndOfRun) break;
    if (item->kind != "token") continue;  // statuses: the result carries the finish reason
    generating = true;
    if (client_gone) {
      stop_if_gone();
      continue;
    }
    std::string text = filter.feed(item->value);
    if (!text.empty()) send(chunks.make(Json{{"content", std::move(text)}}));
  }
  worker.join();
  if (client_gone) return;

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
