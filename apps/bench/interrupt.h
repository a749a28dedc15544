// Ctrl-C for the benchmark commands: the user's interrupt signal becomes the
// harness's UserInterrupt, raised on the thread that drives the run, so the
// evaluator closes its run-record file with every record written so far.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>

#include "core/benchmark_runner.h"

namespace tavllm::app::bench {

// Watches SIGINT while alive. The constructor blocks SIGINT in the calling
// thread (threads it starts later inherit the mask) and waits for it on a
// thread of its own, so no signal handler ever runs inside the libraries.
// The first SIGINT sets requested() and calls `on_signal` on the watching
// thread; a second one ends the process at once with exit code 130 (run
// records are flushed line by line, so none is torn). The destructor stops
// the thread and restores the mask.
//
// One watch at a time per process; construct and destroy it on one thread.
class SigintWatch {
 public:
  explicit SigintWatch(std::function<void()> on_signal = {});
  ~SigintWatch();
  SigintWatch(const SigintWatch&) = delete;
  SigintWatch& operator=(const SigintWatch&) = delete;

  bool requested() const { return requested_.load(); }

 private:
  void wait_loop();

  std::function<void()> on_signal_;
  std::atomic<bool> requested_{false};
  std::atomic<bool> closing_{false};
  sigset_t old_mask_{};
  std::thread waiter_;
};

// A benchmark runner that stops the run when the user asked: each call first
// polls `interrupted` and throws UserInterrupt when it says so; a call that
// started runs to its end (or to the inner runner's own interrupt). Every
// finished call is reported to `after_call` (progress). The inner runner is
// shared with the caller, which may inspect it between calls.
class WatchedRunner : public BenchmarkRunner {
 public:
  WatchedRunner(std::shared_ptr<BenchmarkRunner> inner, std::function<bool()> interrupted,
                std::function<void(const RunnerResult&)> after_call = {});

  std::string model_name() const override { return inner_->model_name(); }
  RunnerResult run_single(const std::vector<ChatMessage>& messages, const RunSingleOptions& options = {}) override;

 private:
  std::shared_ptr<BenchmarkRunner> inner_;
  std::function<bool()> interrupted_;
  std::function<void(const RunnerResult&)> after_call_;
};

}  // namespace tavllm::app::bench
