#include "server/http_server.h"

#include <httplib.h>
#include <malloc.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>

#include "core/errors.h"
#include "core/json.h"
#include "core/log.h"
#include "result_hooks/short_links.h"
#include "server/api_error.h"
#include "server/chat_request.h"
#include "server/connection_gate.h"

namespace tavllm::app {
namespace {

constexpr const char* kJson = "application/json";
// Requests answered on one connection before it is closed.
constexpr size_t kRequestsPerConnection = 1000;
// After a request whose body reached this size, memory the allocator keeps
// free is returned to the system: such bodies come alone, and each request
// thread's arena would otherwise keep its own high-water mark.
constexpr size_t kTrimAfterBodyBytes = 1u << 20;
constexpr size_t kReadChunk = 16u << 10;

void reply_json(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(dump_json(body), kJson);
}

void reply_error(httplib::Response& res, std::exception_ptr error) {
  ErrorReply reply = error_reply(error);
  reply_json(res, reply.status, reply.body);
}

std::string sse_event(const Json& data) { return "data: " + dump_json(data) + "\n\n"; }

bool is_web_url(const std::string& url) {
  return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0;
}

// The request being served on this thread.
struct RequestState {
  ConnectionGate* gate = nullptr;
  int fd = -1;
  bool discard = false;  // the body was not read whole: close after answering
  size_t body_bytes = 0;
};
thread_local RequestState* current_request = nullptr;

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

// Answers with `status` without reading the rest of the body; the
// connection is closed after the answer.
void refuse_body(httplib::Response& res, int status) {
  res.status = status;
  res.set_header("Connection", "close");
  if (current_request != nullptr) current_request->discard = true;
}

// The declared length: nullopt when absent, SIZE_MAX when unreadable.
std::optional<size_t> content_length(const httplib::Request& req) {
  if (!req.has_header("Content-Length")) return std::nullopt;
  const std::string value = req.get_header_value("Content-Length");
  size_t length = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
  if (error != std::errc() || end != value.data() + value.size() || value.empty()) return SIZE_MAX;
  return length;
}

bool has_body(const httplib::Request& req) {
  const auto length = content_length(req);
  return req.has_header("Transfer-Encoding") || (length && *length > 0);
}

bool is_chat_post(const httplib::Request& req) {
  return req.method == "POST" && req.path == "/v1/chat/completions";
}

bool wait_socket(int fd, short events, std::chrono::microseconds timeout) {
  pollfd p{fd, events, 0};
  const int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(timeout).count());
  int ready = 0;
  do {
    ready = ::poll(&p, 1, ms);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return false;
  if (events == POLLOUT) return (p.revents & POLLOUT) != 0 && (p.revents & (POLLERR | POLLHUP)) == 0;
  return true;  // readable, or closed: the read says which
}

void address_of(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  const int got = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size)
                       : ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  if (got != 0) return;
  char host[NI_MAXHOST];
  char service[NI_MAXSERV];
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&address), size, host, sizeof host, service, sizeof service,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return;
  }
  ip = host;
  port = std::atoi(service);
}

// One request's view of a connection: first the bytes already read (the
// head the gate collected, and whatever followed it), then the socket, with
// the read and write timeouts applied to each wait.
class ConnectionStream : public httplib::Stream {
 public:
  ConnectionStream(GateConnection& connection, std::chrono::microseconds read_timeout,
                   std::chrono::microseconds write_timeout)
      : connection_(connection), read_timeout_(read_timeout), write_timeout_(write_timeout) {}

  // Leaves in the connection the bytes read but not consumed.
  ~ConnectionStream() override { connection_.pending.erase(0, offset_); }

  bool is_readable() const override {
    return offset_ < connection_.pending.size() || wait_socket(connection_.fd, POLLIN, read_timeout_);
  }
  bool is_writable() const override { return wait_socket(connection_.fd, POLLOUT, write_timeout_); }

  ssize_t read(char* ptr, size_t size) override {
    std::string& pending = connection_.pending;
    if (offset_ == pending.size()) {
      pending.clear();
      offset_ = 0;
      if (!wait_socket(connection_.fd, POLLIN, read_timeout_)) return -1;
      // Large reads go straight to the caller; small ones (the library reads
      // lines a byte at a time) through the pending buffer.
      if (size >= kReadChunk) return ::recv(connection_.fd, ptr, size, MSG_DONTWAIT);
      pending.resize(kReadChunk);
      const ssize_t n = ::recv(connection_.fd, pending.data(), kReadChunk, MSG_DONTWAIT);
      pending.resize(n > 0 ? static_cast<size_t>(n) : 0);
      if (n <= 0) return n;
    }
    const size_t n = std::min(size, pending.size() - offset_);
    std::memcpy(ptr, pending.data() + offset_, n);
    offset_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    return ::send(connection_.fd, ptr, size, MSG_NOSIGNAL);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address_of(connection_.fd, true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address_of(connection_.fd, false, ip, port);
  }
  socket_t socket() const override { return connection_.fd; }

 private:
  GateConnection& connection_;
  std::chrono::microseconds read_timeout_;
  std::chrono::microseconds write_timeout_;
  size_t offset_ = 0;
};

}  // namespace

// The library accepts connections and parses requests; connections are
// handled by the gate. The library hands each accepted socket to its task
// queue as a call of process_and_close_socket: the queue below makes that
// call at once, on the accepting thread, and it only admits the socket to
// the gate.
class ListeningServer : public httplib::Server {
 public:
  explicit ListeningServer(const ServerOptions& options) : options_(options) {
    new_task_queue = [this]() -> httplib::TaskQueue* { return new GateQueue(*this); };
  }

  // The library listens with a backlog of 5, so a burst of clients
  // connecting at once has its surplus SYNs dropped and retried a second
  // later. Listening again on the bound socket raises the backlog (Linux
  // keeps the socket and only updates the queue length).
  void raise_backlog() { ::listen(svr_sock_, SOMAXCONN); }

 private:
  class GateQueue : public httplib::TaskQueue {
   public:
    explicit GateQueue(ListeningServer& server)
        : server_(server),
          gate_(GateOptions{.header_timeout = server.options_.header_timeout,
                            .keep_alive_timeout = server.options_.keep_alive_timeout,
                            .threads = server.options_.threads},
                [&server](GateConnection& connection) { return server.serve_request(connection); }) {
      server_.gate_ = &gate_;
    }
    ~GateQueue() override { server_.gate_ = nullptr; }
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override { gate_.shutdown(); }

   private:
    ListeningServer& server_;
    ConnectionGate gate_;
  };

  bool process_and_close_socket(socket_t sock) override {
    gate_->admit(sock);
    return true;
  }

  AfterRequest serve_request(GateConnection& connection) {
    RequestState state;
    state.gate = gate_;
    state.fd = connection.fd;
    current_request = &state;
    struct Reset {
      ~Reset() { current_request = nullptr; }
    } reset;
    const bool last = connection.served + 1 >= kRequestsPerConnection;
    bool closed = false;
    bool written = false;
    {
      ConnectionStream stream(connection, options_.read_timeout, options_.write_timeout);
      written = process_request(stream, last, closed, {});
    }
    if (state.body_bytes >= kTrimAfterBodyBytes) ::malloc_trim(0);
    if (state.discard) return AfterRequest::kDiscard;
    return written && !closed && !last ? AfterRequest::kKeep : AfterRequest::kClose;
  }

  ServerOptions options_;
  ConnectionGate* gate_ = nullptr;  // while listening
};

HttpServer::HttpServer(ChatService& service, ServerOptions options)
    : service_(service), options_(std::move(options)), server_(std::make_unique<ListeningServer>(options_)) {
  server_->set_tcp_nodelay(true);
  // Bodies are capped by the routes themselves, as they arrive (the
  // library's cap applies to declared lengths only, and reads and drops a
  // body over it whole).
  server_->set_payload_max_length(SIZE_MAX);
  server_->set_keep_alive_max_count(kRequestsPerConnection);
  server_->set_read_timeout(options_.read_timeout);
  server_->set_write_timeout(options_.write_timeout);
  server_->set_keep_alive_timeout(options_.keep_alive_timeout.count());
  route();
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::route() {
  // The body is read here rather than by the library, which caps bodies sent
  // as form data (curl's default type) at 8 KiB and parses them as a query;
  // this route reads every body as JSON, counting its bytes as they arrive
  // (after any decoding), and refuses it with 413 once it passes
  // `max_body_bytes`.
  server_->Post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res,
                                               const httplib::ContentReader& content) {
    const size_t cap = options_.max_body_bytes;
    if (req.is_multipart_form_data()) return refuse_body(res, 400);
    const std::optional<size_t> length = content_length(req);
    if (length && *length > cap) return refuse_body(res, *length == SIZE_MAX ? 400 : 413);
    std::string body;
    // A request with neither a length nor a transfer coding has no body.
    if (length || req.has_header("Transfer-Encoding")) {
      bool over = false;
      const bool read = content([&](const char* data, size_t size) {
        if (size > cap - body.size()) {
          over = true;
          return false;
        }
        body.append(data, size);
        return true;
      });
      if (current_request != nullptr) current_request->body_bytes = body.size();
      // The error handler writes the error object.
      if (!read) return refuse_body(res, over ? 413 : 400);
    }
    std::optional<std::string> user_agent;
    if (req.has_header("User-Agent")) user_agent = req.get_header_value("User-Agent");
    auto request = std::make_shared<ChatRequest>(parse_chat_request(body, std::move(user_agent)));
    if (!request->stream) {
      std::optional<GateWatch> watch;
      if (current_request != nullptr) watch.emplace(*current_request->gate, current_request->fd);
      reply_json(res, 200, service_.complete(*request, watch ? &*watch : nullptr));
      return;
    }
    HostedModel& model = service_.admit(*request);
    res.set_header("Cache-Control", "no-cache");
    res.set_chunked_content_provider(
        "text/event-stream", [this, request, &model](size_t, httplib::DataSink& sink) {
          auto write = [&sink](const std::string& text) {
            return sink.is_writable() && sink.write(text.data(), text.size());
          };
          bool open = true;
          try {
            service_.stream(
                *request, model, [&](const Json& chunk) { return open = open && write(sse_event(chunk)); },
                [&] { return open = open && write(": keep-alive\n\n"); });
          } catch (...) {
            if (open) open = write(sse_event(error_reply(std::current_exception()).body));
          }
          if (open && write("data: [DONE]\n\n")) sink.done();
          return open;
        });
  });

  server_->Get("/v1/models", [this](const httplib::Request&, httplib::Response& res) {
    Json data = Json::array();
    for (const HostedModel& model : service_.models().models()) {
      data.push_back(Json{{"id", model.name}, {"object", "model"}, {"created", 0}, {"owned_by", "tavllm"}});
    }
    reply_json(res, 200, Json{{"object", "list"}, {"data", std::move(data)}});
  });

  server_->Get("/health", [](const httplib::Request&, httplib::Response& res) {
    reply_json(res, 200, Json{{"status", "ok"}});
  });

  server_->Get(R"(/r/([^/]+))", [](const httplib::Request& req, httplib::Response& res) {
    std::optional<std::string> url = result_hooks::get_url(req.matches[1].str());
    if (!url || !is_web_url(*url)) {
      reply_json(res, 404, error_body("Unknown short link.", "not_found_error"));
      return;
    }
    res.set_redirect(*url, 302);
  });

  // Only the chat route reads a body; elsewhere one is refused unread.
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (is_chat_post(req) || !has_body(req)) return httplib::Server::HandlerResponse::Unhandled;
    const std::optional<size_t> length = content_length(req);
    refuse_body(res, length && *length > options_.max_body_bytes && *length != SIZE_MAX ? 413 : 400);
    if (res.status == 400) {
      res.set_content(dump_json(error_body("This endpoint takes no request body.", "invalid_request_error")), kJson);
    }
    return httplib::Server::HandlerResponse::Handled;
  });
  // A client that asks before sending its body (Expect: 100-continue) is
  // refused before sending one over the cap.
  server_->set_expect_100_continue_handler([this](const httplib::Request& req, httplib::Response& res) {
    const std::optional<size_t> length = content_length(req);
    if (length && *length > options_.max_body_bytes && *length != SIZE_MAX) {
      refuse_body(res, 413);
      return 413;
    }
    return 100;
  });

  server_->set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr error) {
    reply_error(res, error);
  });
  // Statuses the library sets on its own (unknown path, body over the cap,
  // unreadable request) get an error object too.
  server_->set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return;
    const std::string type = res.status == 404 ? "not_found_error" : "invalid_request_error";
    reply_json(res, res.status, error_body(reason_text(res.status), type));
  });
}

int HttpServer::bind() {
  const int port = options_.port == 0 ? server_->bind_to_any_port(options_.host)
                                      : (server_->bind_to_port(options_.host, options_.port) ? options_.port : -1);
  if (port <= 0) {
    throw IoError("Cannot listen on " + options_.host + ":" + std::to_string(options_.port));
  }
  static_cast<ListeningServer&>(*server_).raise_backlog();
  // A literal IPv6 address goes in brackets.
  const std::string host = options_.host.find(':') == std::string::npos ? options_.host : "[" + options_.host + "]";
  result_hooks::set_base_url("http://" + host + ":" + std::to_string(port));
  return port;
}

bool HttpServer::serve() { return server_->listen_after_bind(); }

bool HttpServer::running() const { return server_->is_running(); }

void HttpServer::stop() {
  if (server_) server_->stop();
}

}  // namespace tavllm::app
