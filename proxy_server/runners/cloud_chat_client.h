// The client of an OpenAI-compatible chat-completions service.
//
// One POST per call to "<base_url>/chat/completions" (exactly one "/"
// between), JSON in and out, bearer authorisation, a per-attempt time limit,
// and the core retry policy (connection failures, timeouts, 408, 409, 429,
// >= 500; at most 2 retries by default). Redirects are never followed, so the
// key never reaches another host; only http and https are spoken.
//
// The API key is a secret: it is sent only in the Authorization header and
// never appears in an error message or a log line (scrub() removes it from
// any text that might echo it, such as an error body).
//
// Thread safety: immutable after construction; post() may run on any number
// of threads at once.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "core/http_client.h"
#include "core/http_retry.h"
#include "core/json.h"

namespace tavllm::runners {

// Characters of a response body kept in error texts.
inline constexpr size_t kErrorBodyChars = 500;

struct CloudClientOptions {
  // Idle timeout and whole-exchange deadline of each attempt.
  std::chrono::milliseconds timeout{600'000};
  http::RetryPolicy retry{};
  // Polled while a request runs and during retry pauses; returning true
  // aborts with UserInterrupt.
  std::function<bool()> interrupted{};
};

class CloudChatClient {
 public:
  // Throws ValueError for an empty base URL or one whose scheme is not http
  // or https (the message shows the URL without user-info and query). An
  // empty key sends no Authorization header.
  CloudChatClient(std::string base_url, std::string api_key, CloudClientOptions options = {});

  // Sends `body` (JSON text) and returns the final response, whatever its
  // status. Throws what http::fetch_with_retries throws once the retries
  // are spent (TimeoutError, IoError, UserInterrupt), with the key scrubbed.
  http::Response post(std::string body) const;

  // The JSON object of a response: HttpError(status, "Error code: N -
  // <body>") for a status outside 2xx, the body cut to kErrorBodyChars
  // characters; JsonDecodeError for a body that is not JSON; TypeError for
  // JSON that is not an object. Messages are scrubbed.
  Json read(const http::Response& response) const;

  // `text` with every occurrence of the API key replaced by "***".
  std::string scrub(std::string_view text) const;

  const std::string& endpoint() const { return endpoint_; }

 private:
  std::string endpoint_;
  std::string api_key_;
  CloudClientOptions options_;
};

}  // namespace tavllm::runners
