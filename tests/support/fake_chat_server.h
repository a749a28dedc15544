// A fake OpenAI-compatible chat-completions service on 127.0.0.1, for tests
// of cloud clients. It answers POST <prefix>/chat/completions from a script
// of replies (the last one repeats), records every request, and can send a
// reply whole, in chunks, as an event stream, or stall until it is
// destroyed or released.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"

namespace tavllm::testing {

class FakeChatServer {
 public:
  enum class Delivery {
    kWhole,        // one body with Content-Length
    kChunked,      // chunked transfer encoding, `chunk_bytes` per chunk
    kEventStream,  // "data: <body>\n\n" then "data: [DONE]\n\n", text/event-stream
    kStall,        // nothing until release() or destruction, then the reply
  };
  struct Reply {
    int status = 200;
    std::string body{};
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers{};
    Delivery delivery = Delivery::kWhole;
    size_t chunk_bytes = 7;
  };
  struct SeenRequest {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
    std::string body;
    // The value of a header (lower-case name), or "" when absent.
    std::string header(const std::string& name) const;
    // How many times the header was sent.
    size_t header_count(const std::string& name) const;
  };

  // `prefix` is the path the base URL ends in ("/v1").
  explicit FakeChatServer(std::vector<Reply> script, std::string prefix = "/v1");
  ~FakeChatServer();
  FakeChatServer(const FakeChatServer&) = delete;
  FakeChatServer& operator=(const FakeChatServer&) = delete;

  // "http://127.0.0.1:<port><prefix>".
  std::string base_url() const;
  // Another address on the same server (for redirect targets).
  std::string url(const std::string& path) const;
  std::vector<SeenRequest> requests() const;
  // Ends every stall, now and later.
  void release();

  // A chat-completions response body with one choice.
  static Json completion(Json message, Json finish_reason = "stop", Json usage = nullptr);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavllm::testing
