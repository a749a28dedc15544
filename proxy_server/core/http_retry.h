// Retries of HTTP requests to remote services (cloud chat API, dataset
// servers): capped exponential backoff that honours the server's Retry-After.
//
// What is retried: connection failures and other transport errors
// (IoError, except ResponseTooLarge), timeouts (TimeoutError), and the
// statuses 408, 409, 429 and >= 500. Everything else comes back at once:
// other statuses as the response, ValueError (refused URL or request),
// ResponseTooLarge and UserInterrupt as thrown.
//
// Pause before retry k (1-based): the server's "retry-after-ms" or
// "Retry-After" (seconds, fractions allowed, or an HTTP date) when it lies
// within [0, max_retry_after]; otherwise min(initial_backoff * 2^(k-1),
// max_backoff). No jitter: a benchmark is one client, and fixed pauses keep
// runs reproducible.
//
// Thread safety: as fetch(); the policy is only read.
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <string_view>

#include "core/http_client.h"

namespace tavllm::http {

struct RetryPolicy {
  // Attempts after the first one.
  int max_retries = 2;
  std::chrono::milliseconds initial_backoff{500};
  std::chrono::milliseconds max_backoff{8'000};
  // A Retry-After longer than this is not honoured (the backoff applies).
  std::chrono::milliseconds max_retry_after{60'000};
  // Waits between attempts. Unset: sleeps, polling the request's
  // `interrupted` at least every 20 ms (UserInterrupt when it fires). Tests
  // inject a recorder so they never sleep.
  std::function<void(std::chrono::milliseconds)> pause{};
};

// True for the statuses that are retried.
bool is_retryable_status(long status);

// The pause a response asks for through its "retry-after-ms" or
// "Retry-After" header; nullopt when it names none or an unreadable one. A
// date in the past gives zero. `now` is the wall clock (seconds since the
// epoch) against which a date is measured.
std::optional<std::chrono::milliseconds> retry_after(const Response& response, std::time_t now);

// fetch() under `policy`. Returns the first response that is not retried, or
// the last one when the retries are spent; throws the last error when the
// last attempt failed with one. Each retry is logged at info level on the
// logger "http" with the redacted URL and the reason.
Response fetch_with_retries(const Request& request, const RetryPolicy& policy = {});

}  // namespace tavllm::http
