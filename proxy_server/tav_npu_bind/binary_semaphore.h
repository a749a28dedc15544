// The native logger's wake-up signal: releases before a wait count as one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tavllm::npu_bind {

class binary_semaphore {
 public:
  static constexpr int max() { return 1; }

  // Sets the count to 1 (however many releases came before) and wakes one waiter.
  void release() {
    {
      std::lock_guard<std::mutex> lock(mtx_);
      counter_ = 1;
    }
    cv_.notify_one();
  }
  void acquire() {
    std::unique_lock<std::mutex> lock(mtx_);
    cv_.wait(lock, [this] { return counter_ > 0; });
    --counter_;
  }
  bool try_acquire() {
    std::lock_guard<std::mutex> lock(mtx_);
    if (counter_ <= 0) return false;
    --counter_;
    return true;
  }
  // Waits on the monotonic clock until released or `timeout` has passed;
  // takes the count when it is there.
  bool try_acquire_for(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mtx_);
    cv_.wait_until(lock, std::chrono::steady_clock::now() + timeout, [this] { return counter_ > 0; });
    if (counter_ <= 0) return false;
    --counter_;
    return true;
  }

 private:
  std::mutex mtx_;
  std::condition_variable cv_;
  int counter_ = 0;
};

}  // namespace tavllm::npu_bind
