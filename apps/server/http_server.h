// The OpenAI-compatible HTTP front end.
//
// Routes: POST /v1/chat/completions (whole or server-sent events),
// GET /v1/models, GET /r/<code> (short-link redirects), GET /health.
// Every failure is answered with an OpenAI error object; no request can
// stop the server. Request threads call the runtimes concurrently; each
// runtime serialises its own generations.
//
// Connections (server/connection_gate.h): heads are read whole by one gate
// thread under a deadline and size caps before a request thread takes them;
// kept-alive connections wait at the gate between requests; sockets have
// TCP_NODELAY. A chat body, however framed (length, chunked, compressed), is
// refused with 413 as soon as it passes `max_body_bytes`; other routes take
// no body. A client that leaves during a whole answer has its generation
// stopped (for runtimes that can stop one, see HostedModel).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "server/chat_service.h"

namespace httplib {
class Server;
}

namespace tavllm::app {

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 8080;  // 0: any free port
  size_t max_body_bytes = 32u << 20;
  std::chrono::seconds read_timeout{30};
  std::chrono::seconds write_timeout{60};
  std::chrono::seconds keep_alive_timeout{5};
  // The request line and headers must arrive whole within this time of
  // their first byte (of the connection's accept for its first request);
  // a connection that misses it is closed.
  std::chrono::milliseconds header_timeout{5000};
  size_t threads = 64;  // request threads
};

class HttpServer {
 public:
  HttpServer(ChatService& service, ServerOptions options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds the listening socket and sets the short-link base address to
  // http://host:port. Returns the bound port. Throws IoError when the
  // address cannot be bound.
  int bind();
  // Serves until stop(); returns false when serving failed.
  bool serve();
  // Stops serving; safe from any thread once running() is true.
  void stop();
  bool running() const;

 private:
  void route();

  ChatService& service_;
  ServerOptions options_;
  std::unique_ptr<httplib::Server> server_;  // a ListeningServer
};

}  // namespace tavllm::app
