/*
 * Implements a scripted runner. Each run_single() call is recorded, may trigger a failure
 * registered for its 0-based call index, and then pops the next scripted result, or returns
 * fallback once the script is used up.
 */
#include "support/fake_runner.h"

#include <utility>

#include "core/errors.h"

namespace tavllm::testing {

FakeRunner::FakeRunner(std::string model_name, std::vector<RunnerResult> script)
    : name(std::move(model_name)), script_(script.begin(), script.end()) {}

RunnerResult FakeRunner::run_single(const std::vector<ChatMessage>& messages, const RunSingleOptions& options) {
  const size_t k = calls_.size();
  calls_.push_back({messages, options});
  // The failure runs after the call is recorded, so a throwing call still shows in calls_ and does
  // not consume a scripted result.
  if (const auto failure = failures_.find(k); failure != failures_.end()) failure->second();
  if (script_.empty()) return fallback;
  RunnerResult result = std::move(script_.front());
  script_.pop_front();
  return result;
}

void FakeRunner::push(RunnerResult result) { script_.push_back(std::move(result)); }

void FakeRunner::fail_at(size_t k, std::function<void()> thrower) { failures_[k] = std::move(thrower); }

void FakeRunner::error_at(size_t k, std::string message) {
  fail_at(k, [message = std::move(message)] { throw ValueError(message); });
}

void FakeRunner::interrupt_at(size_t k) {
  fail_at(k, [] { throw UserInterrupt(); });
}

}  // namespace tavllm::testing
