/*
 * Turns SIGINT into a flag that the run polls. The watch blocks the signal, then a dedicated
 * thread takes each delivery through sigwait, so the first one only sets the flag and runs the
 * callback off the main thread. WatchedRunner reads that flag through its interrupted function
 * before each delegated call.
 */
#include "bench/interrupt.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

#include "core/errors.h"

namespace tavllm::app::bench {
namespace {

sigset_t sigint_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

SigintWatch::SigintWatch(std::function<void()> on_signal) : on_signal_(std::move(on_signal)) {
  const sigset_t set = sigint_set();
  // The mask is set before the thread starts, so the waiter inherits the blocked mask and sigwait
  // can claim the signal.
  pthread_sigmask(SIG_BLOCK, &set, &old_mask_);
  waiter_ = std::thread([this] { wait_loop(); });
}

SigintWatch::~SigintWatch() {
  closing_.store(true);
  // Directed at the waiter, which is (or soon will be) in sigwait.
  pthread_kill(waiter_.native_handle(), SIGINT);
  waiter_.join();
  pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
}

void SigintWatch::wait_loop() {
  const sigset_t set = sigint_set();
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) != 0) continue;
    if (closing_.load()) return;
    // exchange returns the old flag, so true means a second signal; the exit path uses only write
    // and _Exit.
    if (requested_.exchange(true)) {
      static constexpr char kMessage[] = "\ntavllm: interrupted again, stopping now\n";
      [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
      std::_Exit(130);
    }
    if (on_signal_) on_signal_();
  }
}

WatchedRunner::WatchedRunner(std::shared_ptr<BenchmarkRunner> inner, std::function<bool()> interrupted,
                             std::function<void(const RunnerResult&)> after_call)
    : inner_(std::move(inner)), interrupted_(std::move(interrupted)), after_call_(std::move(after_call)) {}

RunnerResult WatchedRunner::run_single(const std::vector<ChatMessage>& messages, const RunSingleOptions& options) {
  if (interrupted_ && interrupted_()) throw UserInterrupt();
  RunnerResult result = inner_->run_single(messages, options);
  if (after_call_) after_call_(result);
  return result;
}

}  // namespace tavllm::app::bench
