/*
 * Builds the chat-completions endpoint from a checked base URL and wraps the core HTTP client.
 * post() sends one JSON body with bearer authorisation, the configured time limit and the retry
 * policy, and read() turns the final response into a JSON object or a typed error. Every error
 * text that could echo the API key passes through scrub() first. All URL checks happen in the
 * constructor, so post() relies on endpoint_ having an http or https scheme.
 */
#include "runners/cloud_chat_client.h"

#include <exception>

#include "core/errors.h"
#include "core/log.h"
#include "core/text.h"

namespace tavllm::runners {
namespace {

bool has_http_scheme(std::string_view url) {
  const size_t end = url.find("://");
  if (end == std::string_view::npos) return false;
  const std::string scheme = text::to_lower(url.substr(0, end));
  return scheme == "http" || scheme == "https";
}

}  // namespace

CloudChatClient::CloudChatClient(std::string base_url, std::string api_key, CloudClientOptions options)
    : api_key_(std::move(api_key)), options_(std::move(options)) {
  // The emptiness check comes first, so an empty URL gets its own message instead of the scheme
  // message.
  if (base_url.empty()) throw ValueError("The cloud API base_url is empty");
  if (!has_http_scheme(base_url)) {
    throw ValueError("The cloud API base_url must be an http or https URL: " + log::redact_url(base_url));
  }
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  endpoint_ = base_url + "/chat/completions";
}

std::string CloudChatClient::scrub(std::string_view text) const {
  // With no key there is nothing to hide, and the text comes back unchanged.
  if (api_key_.empty()) return std::string(text);
  return text::replace_all(text, api_key_, "***");
}

http::Response CloudChatClient::post(std::string body) const {
  http::Request request;
  request.method = "POST";
  request.url = endpoint_;
  if (!api_key_.empty()) request.headers.emplace_back("Authorization", "Bearer " + api_key_);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = std::move(body);
  request.timeout = options_.timeout;
  // One value serves as both the idle timeout and the whole-exchange deadline of each attempt.
  request.deadline = options_.timeout;
  request.follow_redirects = false;
  request.interrupted = options_.interrupted;
  // Error texts of the HTTP client name the redacted URL only; a key placed
  // in the URL path would still show, hence the scrub.
  try {
    // Each caught error is rethrown as the same kind with a scrubbed message; exceptions of other
    // types propagate untouched.
    return http::fetch_with_retries(request, options_.retry);
  } catch (const TimeoutError& e) {
    throw TimeoutError(scrub(e.what()));
  } catch (const ValueError& e) {
    throw ValueError(scrub(e.what()));
  } catch (const IoError& e) {
    throw IoError(scrub(e.what()));
  }
}

Json CloudChatClient::read(const http::Response& response) const {
  if (!response.ok()) {
    // Scrubbed before the cut, so no part of a key survives at the cut.
    const std::string body = scrub(text::decode_utf8_replace(response.body));
    // For example, status 503 with body "busy" gives HttpError(503, "Error code: 503 - busy").
    throw HttpError(static_cast<int>(response.status), "Error code: " + std::to_string(response.status) +
                                                           " - " + std::string(text::prefix(body, kErrorBodyChars)));
  }
  Json value;
  try {
    value = parse_json(response.body);
  } catch (const JsonDecodeError& e) {
    throw JsonDecodeError(scrub(e.what()));
  }
  // Valid JSON that is an array, string or number is rejected here, so callers can index the
  // result as an object.
  if (!value.is_object()) {
    throw TypeError(std::string("Unexpected chat completion response: a JSON ") + kind_name(value) +
                    " instead of an object");
  }
  return value;
}

}  // namespace tavllm::runners
