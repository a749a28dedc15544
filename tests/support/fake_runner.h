// A scripted BenchmarkRunner for tests of code that drives runners.
//
// Each call is recorded (messages and options as received), then answered
// with the next scripted result, or `fallback` once the script is used up.
// A call can be set to throw instead: any error, or UserInterrupt.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/benchmark_runner.h"

namespace tavllm::testing {

class FakeRunner : public BenchmarkRunner {
 public:
  struct Call {
    std::vector<ChatMessage> messages;
    RunSingleOptions options;
  };

  explicit FakeRunner(std::string model_name = "fake-model", std::vector<RunnerResult> script = {});

  std::string model_name() const override { return name; }
  RunnerResult run_single(const std::vector<ChatMessage>& messages,
                          const RunSingleOptions& options = {}) override;

  // Appends a result to the script.
  void push(RunnerResult result);
  // Call number `k` (counted from 0) runs `thrower` after being recorded and
  // takes no scripted result.
  void fail_at(size_t k, std::function<void()> thrower);
  // Call `k` throws ValueError(message).
  void error_at(size_t k, std::string message = "scripted failure");
  // Call `k` throws UserInterrupt.
  void interrupt_at(size_t k);

  const std::vector<Call>& calls() const { return calls_; }

  std::string name;
  RunnerResult fallback{};

 private:
  std::deque<RunnerResult> script_;
  std::map<size_t, std::function<void()>> failures_;
  std::vector<Call> calls_;
};

}  // namespace tavllm::testing
