#include "server/http_server.h"

#include <httplib.h>
#include <sys/socket.h>

#include "core/errors.h"
#include "core/json.h"
#include "core/log.h"
#include "result_hooks/short_links.h"
#include "server/api_error.h"
#include "server/chat_request.h"

namespace tavllm::app {
namespace {

constexpr const char* kJson = "application/json";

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

const char* reason_text(int status) {
  switch (status) {
    case 400: return "The request could not be read.";
    case 404: return "Not found.";
    case 405: return "Method not allowed.";
    case 413: return "The request body is too large.";
    case 414: return "The request URI is too long.";
    case 431: return "The request headers are too large.";
    default: return "The request failed.";
  }
}

}  // namespace

// The library listens with a backlog of 5, so a burst of clients connecting
// at once has its surplus SYNs dropped and retried a second later. Listening
// again on the bound socket raises the backlog (Linux keeps the socket and
// only updates the queue length).
class ListeningServer : public httplib::Server {
 public:
  void raise_backlog() { ::listen(svr_sock_, SOMAXCONN); }
};

HttpServer::HttpServer(ChatService& service, ServerOptions options)
    : service_(service), options_(std::move(options)), server_(std::make_unique<ListeningServer>()) {
  const size_t threads = options_.threads;
  server_->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  server_->set_payload_max_length(options_.max_body_bytes);
  server_->set_read_timeout(options_.read_timeout);
  server_->set_write_timeout(options_.write_timeout);
  server_->set_keep_alive_timeout(options_.keep_alive_timeout.count());
  route();
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::route() {
  // The body is read here rather than by the library, which caps bodies sent
  // as form data (curl's default type) at 8 KiB and parses them as a query;
  // this route reads every body as JSON up to `max_body_bytes`.
  server_->Post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res,
                                               const httplib::ContentReader& content) {
    std::string body;
    const bool read = req.is_multipart_form_data()
                          ? content([](const httplib::MultipartFormData&) { return true; },
                                    [](const char*, size_t) { return true; })
                          : content([&body](const char* data, size_t size) {
                              body.append(data, size);
                              return true;
                            });
    if (!read) {
      // The library set 413 for a body over the cap; the error handler
      // writes the error object.
      if (res.status < 400) res.status = 400;
      return;
    }
    std::optional<std::string> user_agent;
    if (req.has_header("User-Agent")) user_agent = req.get_header_value("User-Agent");
    auto request = std::make_shared<ChatRequest>(parse_chat_request(body, std::move(user_agent)));
    if (!request->stream) {
      reply_json(res, 200, service_.complete(*request));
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
