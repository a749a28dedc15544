// The system's one HTTP client (libcurl).
//
// Safe defaults for every request: http and https only, no redirects unless
// asked, certificates verified, a byte cap on the body, a per-wait timeout and
// a total deadline, loopback never through a proxy. Error messages and logs
// never show URL user-info, query strings or header values.
//
// Thread safety: each call is independent; any thread may call at any time.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.h"

namespace tavllm::http {

// The response body exceeded Request::max_bytes. Reported as an IoError; a
// retry would meet the same body, so the retry policy (http_retry.h) does
// not retry it.
class ResponseTooLarge : public IoError {
 public:
  explicit ResponseTooLarge(const std::string& message) : IoError(message) {}
  ~ResponseTooLarge() override;
};

struct Request {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Applies to connecting and to each wait for data (an idle timeout).
  std::chrono::milliseconds timeout{30'000};
  // Bound on the whole exchange; zero = none.
  std::chrono::milliseconds deadline{0};
  // Largest body accepted; a larger one fails with IoError.
  size_t max_bytes = 32u << 20;
  bool follow_redirects = false;
  // Polled while the request runs; returning true aborts it with UserInterrupt.
  std::function<bool()> interrupted;
};

struct Response {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  bool ok() const { return status >= 200 && status <= 299; }
};

// Performs the request. Any status is returned as a Response; transport
// failures throw: ValueError (bad or refused URL scheme), TimeoutError
// (timeout or deadline), IoError (connection, TLS, ...; ResponseTooLarge
// for a body over the cap),
// UserInterrupt (interrupted). Messages name the redacted URL.
// Also ValueError: a method other than GET or POST, a header name or value
// with a line break (or a name with ':'), a redirect to a scheme other than
// http or https.
// A followed redirect (at most 5) returns the final response's headers only.
// `interrupted` and the idle timeout are checked at least every 20 ms.
Response fetch(const Request& request);

// Convenience: GET with the given timeout.
Response get(const std::string& url, std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace tavllm::http
