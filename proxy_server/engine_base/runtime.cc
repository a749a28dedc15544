/*
 * Implements BaseModelRuntime's shared parts: the config kept at construction, a default
 * check_request that accepts everything, and a finish reason any thread may read or set under its
 * own mutex. Also defines RoutedResponse, the exception that carries rebuilt and original messages
 * to the front end.
 */
#include "engine_base/runtime.h"

#include <utility>

namespace tavllm::engine {

BaseModelRuntime::BaseModelRuntime(std::shared_ptr<ModelConfig> config) : config(std::move(config)) {}

BaseModelRuntime::~BaseModelRuntime() = default;

void BaseModelRuntime::check_request(const std::vector<ChatMessage>& /*messages*/,
                                     const RunOptions& /*options*/) const {}

// Returns a copy taken under the mutex, so a reader never sees a string half-written by a
// concurrent set_finish_reason.
std::string BaseModelRuntime::finish_reason() const {
  std::lock_guard<std::mutex> guard(finish_reason_mutex_);
  return finish_reason_;
}

void BaseModelRuntime::set_finish_reason(std::string reason) {
  std::lock_guard<std::mutex> guard(finish_reason_mutex_);
  finish_reason_ = std::move(reason);
}

RoutedResponse::RoutedResponse(std::vector<ChatMessage> messages, std::vector<ChatMessage> original_messages,
                               std::string dest)
    : messages(std::move(messages)), original_messages(std::move(original_messages)), dest(std::move(dest)) {}

RoutedResponse::~RoutedResponse() = default;

// The text is fixed; the messages and destination travel only in the public fields.
const char* RoutedResponse::what() const noexcept { return "request routed to the cloud"; }

}  // namespace tavllm::engine
