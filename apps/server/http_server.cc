#include "server/http_server.h"

#include <malloc.h>
#include <netdb.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "core/errors.h"
#include "core/json.h"
#include "result_hooks/short_links.h"
#include "server/api_error.h"
#include "server/chat_request.h"
#include "server/connection_gate.h"
#include "server/content_coding.h"
#include "server/model_queue.h"
#include "server/request_reader.h"

namespace tavllm::app {
namespace {

// Requests answered on one connection before it is closed.
constexpr size_t kRequestsPerConnection = 1000;
// After a request whose body reached this size, memory the allocator keeps
// free is returned to the system: such bodies come alone, and each request
// thread's arena would otherwise keep its own high-water mark.
constexpr size_t kTrimAfterBodyBytes = 1u << 20;

bool is_web_url(const std::string& url) {
  return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0;
}

bool is_chat_post(const HttpRequest& request) {
  return request.method == "POST" && request.path() == "/v1/chat/completions";
}

// Writes all of `data`, waiting at most `timeout` each time the client's
// window is full; false when the client is gone or too slow.
bool send_all(int fd, std::string_view data, std::chrono::milliseconds timeout) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    pollfd p{fd, POLLOUT, 0};
    int ready = 0;
    do {
      ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0 || (p.revents & (POLLERR | POLLHUP)) != 0) return false;
  }
  return true;
}

// An answer with its body whole.
struct Answer {
  int status = 200;
  std::string content_type = "application/json";
  std::string body{};
  std::string location{};     // redirects
  std::string allow{};        // 405
  std::string retry_after{};  // 503, in seconds
};

Answer json_answer(int status, const Json& body) { return Answer{.status = status, .body = dump_json(body)}; }

Answer error_answer(std::exception_ptr error) {
  const ErrorReply reply = error_reply(error);
  return json_answer(reply.status, reply.body);
}

// The status line and headers; `length` is null for a stream.
std::string answer_head(int status, const std::string& content_type, std::optional<size_t> length, bool close,
                        const std::string& extra) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason_phrase(status)) +
                     "\r\nContent-Type: " + content_type + "\r\n";
  if (length) head += "Content-Length: " + std::to_string(*length) + "\r\n";
  head += extra;
  if (close) head += "Connection: close\r\n";
  return head + "\r\n";
}

std::string sse_event(const Json& data) { return "data: " + dump_json(data) + "\n\n"; }

// Event-stream text as it goes on the wire: a chunk of its own on HTTP/1.1,
// as it is on HTTP/1.0.
std::string stream_bytes(const std::string& text, bool chunked) {
  if (!chunked) return text;
  char size[20];
  const int n = std::snprintf(size, sizeof size, "%zx\r\n", text.size());
  return std::string(size, static_cast<size_t>(n)) + text + "\r\n";
}

// A request past the waiting requests a model may have: refused at once,
// for the client to retry.
Answer busy_answer(const std::string& model) {
  Answer answer = json_answer(503, error_body("The model '" + model + "' has " +
                                                  std::to_string(ModelQueue::kMaxWaiting) +
                                                  " requests waiting, as many as it takes; try again later.",
                                              "server_error", "", "model_busy"));
  answer.retry_after = "1";
  return answer;
}

// A chat request admitted to its model, with what its answer needs; it
// waits in the model's queue when the model is busy.
struct Chat : ModelQueue::Waiter {
  ChatRequest request;
  HostedModel* model = nullptr;
  size_t index = 0;  // the model's, in the host's list
  bool chunked = true;
  bool close = false;
  // From its parking to the end of its answer: the watch that sees its
  // client leave. One registration serves the wait and the generation, so
  // that its turn begins without a change at the gate.
  uint64_t watch = 0;
  std::mutex leave_mutex;
  bool left = false;                // guarded by leave_mutex
  std::function<void()> on_leave;  // the generation's, guarded by leave_mutex
};

// The generation's watch of a chat that waited: its news comes through the
// watch the chat has had since it was parked.
class WaitedChatWatch : public ChatService::ClientWatch {
 public:
  explicit WaitedChatWatch(Chat& chat) : chat_(chat) {}
  ~WaitedChatWatch() override { stop(); }
  void start(std::function<void()> on_leave) override {
    std::lock_guard<std::mutex> guard(chat_.leave_mutex);
    if (chat_.left) {
      on_leave();
    } else {
      chat_.on_leave = std::move(on_leave);
    }
  }
  void stop() override {
    std::lock_guard<std::mutex> guard(chat_.leave_mutex);
    chat_.on_leave = nullptr;
  }

 private:
  Chat& chat_;
};

// A chat's turn at its model, ended once: when the runtime is done with it,
// or on the way out.
class Turn {
 public:
  Turn(ModelQueue& queue, size_t model) : queue_(queue), model_(model) {}
  ~Turn() { end(); }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  // Any thread.
  void end() {
    if (!ended_.exchange(true)) queue_.done(model_);
  }

 private:
  ModelQueue& queue_;
  size_t model_;
  std::atomic<bool> ended_{false};
};

}  // namespace

struct HttpServer::Impl {
  ChatService& service;
  ServerOptions options;
  int listen_fd = -1;
  int stop_fd = -1;
  std::atomic<bool> running{false};
  ConnectionGate* gate = nullptr;  // while serving
  std::atomic<ModelQueue*> queue{nullptr};  // while serving

  Impl(ChatService& s, ServerOptions o) : service(s), options(std::move(o)) {
    stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_fd < 0) throw IoError("Cannot create the server's event descriptor");
  }
  ~Impl() {
    if (listen_fd >= 0) ::close(listen_fd);
    ::close(stop_fd);
  }

  std::chrono::milliseconds write_timeout() const { return options.write_timeout; }

  // Only the chat route reads a body; elsewhere one is refused unread.
  static std::optional<Refusal> screen(const HttpRequest& head) {
    if (!head.has_body || is_chat_post(head)) return std::nullopt;
    return Refusal{400, "This endpoint takes no request body."};
  }

  AfterRequest serve_request(GateConnection& connection, HttpRequest& request) {
    const bool close = !request.keep_alive || connection.served + 1 >= kRequestsPerConnection;
    const bool body_was_big = request.body.size() >= kTrimAfterBodyBytes;
    AfterRequest after = AfterRequest::kClose;
    if (is_chat_post(request)) {
      after = chat(connection.fd, request, close);
    } else {
      after = after_answer(send_answer(connection.fd, request.method == "HEAD", route(request), close), close);
    }
    request.body = std::string();
    if (body_was_big) ::malloc_trim(0);
    return after;
  }

  // `written`: nullopt when the client left before its answer (nothing was
  // written), false when writing failed.
  static AfterRequest after_answer(std::optional<bool> written, bool close) {
    if (!written || !*written) return AfterRequest::kClose;
    return close ? AfterRequest::kDiscard : AfterRequest::kKeep;
  }

  bool send_answer(int fd, bool head_only, const Answer& answer, bool close) {
    std::string extra;
    if (!answer.location.empty()) extra += "Location: " + answer.location + "\r\n";
    if (!answer.allow.empty()) extra += "Allow: " + answer.allow + "\r\n";
    if (!answer.retry_after.empty()) extra += "Retry-After: " + answer.retry_after + "\r\n";
    std::string bytes = answer_head(answer.status, answer.content_type, answer.body.size(), close, extra);
    if (!head_only) bytes += answer.body;
    return send_all(fd, bytes, write_timeout());
  }

  Answer route(const HttpRequest& request) {
    const std::string_view path = request.path();
    const bool get = request.method == "GET" || request.method == "HEAD";
    auto not_allowed = [](const char* allow) {
      Answer answer = json_answer(405, error_body(reason_text(405), "invalid_request_error"));
      answer.allow = allow;
      return answer;
    };
    if (path == "/v1/chat/completions") return not_allowed("POST");
    const bool short_link = path.rfind("/r/", 0) == 0 && path.size() > 3 && path.find('/', 3) == std::string::npos;
    if (path != "/v1/models" && path != "/health" && !short_link) {
      return json_answer(404, error_body(reason_text(404), "not_found_error"));
    }
    if (!get) return not_allowed("GET, HEAD");
    try {
      if (path == "/health") return json_answer(200, Json{{"status", "ok"}});
      if (path == "/v1/models") {
        Json data = Json::array();
        for (const HostedModel& model : service.models().models()) {
          data.push_back(Json{{"id", model.name}, {"object", "model"}, {"created", 0}, {"owned_by", "tavllm"}});
        }
        return json_answer(200, Json{{"object", "list"}, {"data", std::move(data)}});
      }
      std::optional<std::string> url = result_hooks::get_url(path.substr(3));
      if (!url || !is_web_url(*url)) return json_answer(404, error_body("Unknown short link.", "not_found_error"));
      Answer answer{.status = 302, .content_type = "text/plain", .body = "", .location = *url};
      return answer;
    } catch (...) {
      return error_answer(std::current_exception());
    }
  }

  // Answers a chat request, or parks it in its model's queue while the
  // model is busy.
  AfterRequest chat(int fd, HttpRequest& request, bool close) {
    auto chat = std::make_shared<Chat>();
    chat->fd = fd;
    chat->close = close;
    chat->chunked = request.version >= 11;
    try {
      const std::string* type = request.header("Content-Type");
      if (type != nullptr && type->size() >= 19 &&
          std::equal(type->begin(), type->begin() + 19, "multipart/form-data",
                     [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; })) {
        throw ApiError(400, reason_text(400));
      }
      const std::string body = decode_content(std::move(request.body), request.content_codings, options.max_body_bytes);
      std::optional<std::string> user_agent;
      if (const std::string* agent = request.header("User-Agent")) user_agent = *agent;
      chat->request = parse_chat_request(body, std::move(user_agent));
      chat->model = &service.admit(chat->request);
    } catch (...) {
      return after_answer(send_answer(fd, false, error_answer(std::current_exception()), close), close);
    }
    chat->index = static_cast<size_t>(chat->model - service.models().models().data());
    if (chat->request.stream) {
      chat->streamed = true;
      chat->unsent = answer_head(200, "text/event-stream", std::nullopt, close || !chat->chunked,
                                 std::string("Cache-Control: no-cache\r\n") +
                                     (chat->chunked ? "Transfer-Encoding: chunked\r\n" : ""));
      chat->keep_alive = stream_bytes(": keep-alive\n\n", chat->chunked);
    }
    ModelQueue& models = *queue.load();
    switch (models.enter(chat->index, chat)) {
      case ModelQueue::Entry::kFull:
        return after_answer(send_answer(fd, false, busy_answer(chat->model->name), close), close);
      case ModelQueue::Entry::kWait:
        // No lock is held here: the watch's call takes the queue's.
        chat->watch = gate->watch(fd, [this, chat] { left(chat); });
        return AfterRequest::kPark;
      case ModelQueue::Entry::kRun: break;
    }
    Turn turn(models, chat->index);
    GateWatch watch(*gate, fd);
    return answer(*chat, turn, watch);
  }

  // A parked chat's client left (on the gate thread): its generation is
  // told, or it leaves the queue.
  void left(const std::shared_ptr<Chat>& chat) {
    {
      std::lock_guard<std::mutex> guard(chat->leave_mutex);
      chat->left = true;
      if (chat->on_leave) return chat->on_leave();
    }
    left_waiting(chat);
  }

  // A waiting chat's client left: unless it has been called or its turn has
  // come meanwhile, it leaves the queue and its connection is closed.
  void left_waiting(const std::shared_ptr<Chat>& chat) {
    if (!queue.load()->leave(chat->index, chat)) return;
    gate->resume(chat->fd, [this, chat](GateConnection&) {
      gate->unwatch(chat->watch);
      return AfterRequest::kClose;
    });
  }

  // A waiting chat is called (ahead of its turn, or as it comes): a request
  // thread waits for its turn, its client still watched, and answers it.
  void call(ModelQueue::WaiterPtr waiter) {
    auto chat = std::static_pointer_cast<Chat>(std::move(waiter));
    gate->resume(chat->fd, [this, chat](GateConnection&) {
      ModelQueue& models = *queue.load();
      AfterRequest after = AfterRequest::kClose;  // its client left
      if (models.await_turn(chat->index, *chat)) {
        Turn turn(models, chat->index);
        WaitedChatWatch watch(*chat);
        after = answer(*chat, turn, watch);
      }
      gate->unwatch(chat->watch);
      return after;
    });
  }

  // Generates a chat's answer in its turn and sends it; `watch` sees its
  // client leave (one that half-closes has left too, though writes still
  // succeed).
  AfterRequest answer(Chat& chat, Turn& turn, ChatService::ClientWatch& watch) {
    const auto model_free = [&turn] { turn.end(); };
    if (chat.request.stream) return after_answer(stream(chat, model_free, watch), chat.close);
    std::optional<bool> written;
    try {
      const Json completion = service.complete(chat.request, *chat.model, &watch, model_free);
      written = send_answer(chat.fd, false, json_answer(200, completion), chat.close);
    } catch (const ClientGone&) {
      written = std::nullopt;
    } catch (...) {
      written = send_answer(chat.fd, false, error_answer(std::current_exception()), chat.close);
    }
    return after_answer(written, chat.close);
  }

  // Server-sent events: chunked on HTTP/1.1; on HTTP/1.0 the end of the
  // connection ends the stream. What the chat has not sent of its head (and
  // of the keep-alive comments while it waited) goes first.
  bool stream(Chat& chat, const ChatService::ModelFree& model_free, ChatService::ClientWatch& watch) {
    const int fd = chat.fd;
    if (!send_all(fd, chat.unsent, write_timeout())) return false;
    chat.unsent = std::string();
    auto write = [&](const std::string& text) { return send_all(fd, stream_bytes(text, chat.chunked), write_timeout()); };
    bool open = true;
    try {
      service.stream(
          chat.request, *chat.model, [&](const Json& chunk) { return open = open && write(sse_event(chunk)); }, &watch,
          [&] { return open = open && write(": keep-alive\n\n"); }, model_free);
    } catch (const ClientGone&) {
      return false;
    } catch (...) {
      if (open) open = write(sse_event(error_reply(std::current_exception()).body));
    }
    open = open && write("data: [DONE]\n\n");
    if (open && chat.chunked) open = send_all(fd, "0\r\n\r\n", write_timeout());
    return open && chat.chunked;  // on HTTP/1.0 the connection must end here
  }

  // Tells a generation that the client of `fd` left, through the gate.
  class GateWatch : public ChatService::ClientWatch {
   public:
    GateWatch(ConnectionGate& gate, int fd) : gate_(gate), fd_(fd) {}
    ~GateWatch() override { stop(); }
    void start(std::function<void()> on_leave) override { id_ = gate_.watch(fd_, std::move(on_leave)); }
    void stop() override {
      if (id_ != 0) gate_.unwatch(id_);
      id_ = 0;
    }

   private:
    ConnectionGate& gate_;
    int fd_;
    uint64_t id_ = 0;
  };
};

HttpServer::HttpServer(ChatService& service, ServerOptions options)
    : impl_(std::make_unique<Impl>(service, std::move(options))) {}

HttpServer::~HttpServer() { stop(); }

int HttpServer::bind() {
  const ServerOptions& options = impl_->options;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(options.port);
  const std::string where = "Cannot listen on " + options.host + ":" + std::to_string(options.port);
  if (::getaddrinfo(options.host.c_str(), service.c_str(), &hints, &found) != 0) throw IoError(where);
  int fd = -1;
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // The system's backlog, so a burst of clients connecting at once is not
    // delayed by dropped connection requests.
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  if (fd < 0) throw IoError(where);
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  const int port = ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                                                        : reinterpret_cast<sockaddr_in&>(address).sin_port);
  if (impl_->listen_fd >= 0) ::close(impl_->listen_fd);
  impl_->listen_fd = fd;
  // A literal IPv6 address goes in brackets.
  const std::string host = options.host.find(':') == std::string::npos ? options.host : "[" + options.host + "]";
  result_hooks::set_base_url("http://" + host + ":" + std::to_string(port));
  return port;
}

bool HttpServer::serve() {
  Impl& s = *impl_;
  if (s.listen_fd < 0) return false;
  const ServerOptions& o = s.options;
  // The queue outlives the gate: the gate's shutdown waits for the requests
  // parked in it. A quarter of the request threads at most wait, called,
  // for a turn; the others serve whatever comes. Calling ahead pays only with
  // cores to spare: with fewer than four, the waiting thread takes the core
  // the answers need (measured on the mock with 8 kept-alive clients:
  // calling ahead answers a quarter fewer requests a second on two cores, a
  // fifth more on eight).
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  const bool spare_cores = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) >= 4;
  ModelQueue queue(s.service.models().models().size(), s.service.heartbeat_interval(),
                   spare_cores ? o.threads / 4 : 0,
                   [&s](ModelQueue::WaiterPtr waiter) { s.call(std::move(waiter)); });
  s.queue = &queue;
  ConnectionGate gate(
      GateOptions{.header_timeout = o.header_timeout,
                  .keep_alive_timeout = o.keep_alive_timeout,
                  .body_timeout = o.body_timeout,
                  .linger_timeout = o.linger_timeout,
                  .linger_time = o.linger_time,
                  .limits = RequestLimits{.max_body_bytes = o.max_body_bytes},
                  .max_bodies_bytes = o.max_bodies_bytes,
                  .threads = o.threads},
      [&s](GateConnection& connection, HttpRequest& request) { return s.serve_request(connection, request); },
      &Impl::screen);
  s.gate = &gate;
  s.running = true;
  bool failed = false;
  for (;;) {
    pollfd polled[2] = {{s.listen_fd, POLLIN, 0}, {s.stop_fd, POLLIN, 0}};
    if (::poll(polled, 2, -1) < 0) {
      if (errno == EINTR) continue;
      failed = true;
      break;
    }
    if (polled[1].revents != 0) break;
    const int fd = ::accept4(s.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      gate.admit(fd);
    } else if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      // Out of descriptors: the pending connection stays queued until some
      // are closed.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  gate.shutdown();
  s.gate = nullptr;
  s.running = false;
  s.queue = nullptr;
  return !failed;
}

void HttpServer::stop() {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(impl_->stop_fd, &one, sizeof one);
}

bool HttpServer::running() const { return impl_->running; }

size_t HttpServer::waiting(const std::string& model) const {
  const ModelQueue* queue = impl_->queue.load();
  if (queue == nullptr) return 0;
  const std::vector<HostedModel>& models = impl_->service.models().models();
  for (size_t i = 0; i < models.size(); ++i) {
    if (models[i].name == model) return queue->waiting(i);
  }
  return 0;
}

}  // namespace tavllm::app
