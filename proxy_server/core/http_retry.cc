/*
 * Wraps fetch in a retry loop in which each attempt returns, throws, or yields a pause. The pause
 * comes from backoff or the server's Retry-After headers, and the policy's pause hook or
 * sleep_polling then waits it out. The counter starts at 1, so a max_retries of 2 allows three
 * attempts.
 */
#include "core/http_retry.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <string>
#include <thread>

#include "core/errors.h"
#include "core/log.h"

namespace tavllm::http {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kPausePoll{20};

std::optional<std::string_view> header(const Response& response, std::string_view name) {
  for (const auto& [key, value] : response.headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// A non-negative decimal number of `unit_ms` milliseconds ("2", "1.5");
// nullopt for anything else.
std::optional<milliseconds> parse_amount(std::string_view text, double unit_ms) {
  // Only digits and dots pass, so signs, exponents and blanks are refused before strtod, and
  // "1.2.3" still fails the end check. Rounding up turns "1.5" seconds into 1500 ms and "0.4" ms
  // into 1 ms.
  if (text.empty() || text.find_first_not_of("0123456789.") != std::string_view::npos) return std::nullopt;
  const std::string copy(text);
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(copy.c_str(), &end);
  if (errno != 0 || end != copy.c_str() + copy.size() || !std::isfinite(value)) return std::nullopt;
  const double ms = value * unit_ms;
  if (ms > 1e12) return std::nullopt;  // beyond any cap; keeps the cast defined
  return milliseconds(static_cast<long long>(std::ceil(ms)));
}

milliseconds backoff(const RetryPolicy& policy, int retry) {
  milliseconds pause = policy.initial_backoff;
  // Doubles once per earlier retry: with 500 ms initial and 4 s maximum, retries 1 to 5 pause 500,
  // 1000, 2000, 4000 and 4000 ms, since the loop stops once the cap is reached.
  for (int i = 1; i < retry && pause < policy.max_backoff; ++i) pause *= 2;
  return std::min(pause, policy.max_backoff);
}

void sleep_polling(const Request& request, milliseconds pause) {
  const auto until = std::chrono::steady_clock::now() + pause;
  for (;;) {
    // Interruption is checked before each slice of at most 20 ms, and once even for a zero pause.
    if (request.interrupted && request.interrupted()) throw UserInterrupt();
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, kPausePoll));
  }
}

}  // namespace

bool is_retryable_status(long status) {
  return status == 408 || status == 409 || status == 429 || status >= 500;
}

std::optional<milliseconds> retry_after(const Response& response, std::time_t now) {
  if (auto ms = header(response, "retry-after-ms")) {
    if (auto value = parse_amount(*ms, 1.0)) return value;
  }
  auto text = header(response, "retry-after");
  if (!text) return std::nullopt;
  if (auto value = parse_amount(*text, 1000.0)) return value;
  const std::string copy(*text);
  // Neither numeric form parsed, so the value is tried as an HTTP date; a date already past gives
  // a pause of 0.
  const std::time_t when = curl_getdate(copy.c_str(), &now);
  if (when == -1) return std::nullopt;
  return milliseconds(std::max<long long>(0, (static_cast<long long>(when) - now) * 1000));
}

Response fetch_with_retries(const Request& request, const RetryPolicy& policy) {
  const std::string shown = request.method + " " + log::redact_url(request.url);
  for (int retry = 1;; ++retry) {
    const bool last = retry > policy.max_retries;
    milliseconds pause{};
    std::string reason;
    // Any exception the handlers below do not match leaves the loop at once.
    try {
      Response response = fetch(request);
      if (last || !is_retryable_status(response.status)) return response;
      pause = backoff(policy, retry);
      // A pause asked for by the server replaces the backoff only up to max_retry_after; a longer
      // one is ignored, not capped.
      if (auto asked = retry_after(response, std::time(nullptr)); asked && *asked <= policy.max_retry_after) {
        pause = *asked;
      }
      reason = "status " + std::to_string(response.status);
    } catch (const ResponseTooLarge&) {
      throw;
    } catch (const TimeoutError& e) {
      if (last) throw;
      pause = backoff(policy, retry);
      reason = e.what();
    } catch (const IoError& e) {
      if (last) throw;
      pause = backoff(policy, retry);
      reason = e.what();
    }
    log::get("http").info("Retrying {} in {} ms (retry {} of {}): {}", shown, pause.count(), retry,
                          policy.max_retries, reason);
    if (policy.pause) {
      policy.pause(pause);
    } else {
      sleep_polling(request, pause);
    }
  }
}

}  // namespace tavllm::http
