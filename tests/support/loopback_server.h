// A small HTTP server on 127.0.0.1 with an ephemeral port, for tests of code
// that makes HTTP requests. It serves on its own thread from construction to
// destruction, and stops by itself after `max_lifetime` so a hung test never
// leaves it running.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace tavllm::testing {

class LoopbackServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  explicit LoopbackServer(std::chrono::seconds max_lifetime = std::chrono::seconds(60));
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Register handlers before the first request reaches them.
  void get(const std::string& path, Handler handler);
  void post(const std::string& path, Handler handler);

  int port() const;
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(const std::string& path = "/") const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A port on 127.0.0.1 that nothing listens on (bound, then released), for
// tests of refused connections.
int closed_loopback_port();

}  // namespace tavllm::testing
