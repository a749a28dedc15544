// The OpenAI-compatible HTTP front end.
//
// Routes: POST /v1/chat/completions (whole or server-sent events),
// GET /v1/models, GET /r/<code> (short-link redirects), GET /health (GET
// routes answer HEAD too; another method on a known path is 405). Every
// failure is answered with an OpenAI error object; no request can stop the
// server.
//
// One generation runs at a time per model, in the order the requests came
// (server/model_queue.h): a chat request whose model is busy waits in that
// model's queue, parked at the gate, holding no request thread (a streamed
// one gets its head and a `: keep-alive` comment every heartbeat interval
// meanwhile); its turn comes on a request thread once the generation before
// it is over. With four cores or more, only the first in line has its
// thread woken ahead of its turn (one per busy model, a quarter of the
// request threads at most), so that the model passes on without waiting for
// a thread to wake. Past ModelQueue::kMaxWaiting waiting requests, a model's next
// request gets 503 with Retry-After at once. A waiting client that leaves
// gives up its place. So /health, /v1/models, short links and other models
// answer whatever waits.
//
// Connections (server/connection_gate.h): requests are read whole, head and
// body, by one gate thread under deadlines and size caps before a request
// thread takes them, framed by one reader (server/request_reader.h); kept-alive
// connections wait at the gate between requests; sockets have TCP_NODELAY. A
// chat body is refused with 413 once it passes `max_body_bytes`, however it
// is framed (length, chunked) or compressed (Content-Encoding gzip, deflate,
// br; another coding is 415); other routes take no body (400, unread). A
// client that leaves during an answer, whole or streamed, or half-closes its
// connection, has its generation stopped (for runtimes that can stop one, see
// HostedModel) as soon as the gate sees it leave, and gets no more answer.
// HTTP/1.0 requests are answered and the connection closed; streams go out
// with chunked transfer coding on HTTP/1.1. After a connection's last answer
// (a refusal, or one that closes it) the gate lingers: it reads and drops
// what the client still sends, so that the client reads the answer rather
// than a reset.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "server/chat_service.h"

namespace tavllm::app {

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 8080;  // 0: any free port
  size_t max_body_bytes = 32u << 20;
  // A request's body must arrive whole within this time of the end of its
  // head (else 408).
  std::chrono::seconds body_timeout{30};
  // Each wait for the client to take more of an answer.
  std::chrono::seconds write_timeout{60};
  std::chrono::seconds keep_alive_timeout{5};
  // The request line and headers must arrive whole within this time of
  // their first byte (of the connection's accept for its first request),
  // else 408 and the connection is closed.
  std::chrono::milliseconds header_timeout{5000};
  // After a connection's last answer (a refusal, "Connection: close",
  // HTTP/1.0), what the client still sends is read and dropped until it ends
  // its side, is silent for `linger_timeout`, or `linger_time` has passed.
  std::chrono::milliseconds linger_timeout{5000};
  std::chrono::milliseconds linger_time{30000};
  // Bodies read or being read, all connections together (else 503).
  size_t max_bodies_bytes = 256u << 20;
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
  // Serves until stop(); returns false when serving failed (not bound).
  bool serve();
  // Stops serving: serve() returns once the requests in progress and those
  // waiting for their model are done.
  // Any thread, before or during serve().
  void stop();
  bool running() const;
  // Requests waiting for the model named `model` now; 0 when not serving.
  // REQUIRES: called while serve() runs or before it (not while it returns).
  size_t waiting(const std::string& model) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavllm::app
