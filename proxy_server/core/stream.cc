#include "core/stream.h"

#include <utility>

namespace tavllm {

void StreamQueue::put(StreamItem item) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.push_back(std::move(item));
  }
  ready_.notify_one();
}

std::optional<StreamItem> StreamQueue::get(std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  // A negative timeout means "do not wait"; clamping also keeps
  // now + timeout from underflowing for milliseconds::min().
  if (timeout < std::chrono::milliseconds::zero()) timeout = std::chrono::milliseconds::zero();
  std::unique_lock<std::mutex> lock(mutex_);
  auto has_item = [this] { return !items_.empty(); };
  const Clock::time_point now = Clock::now();
  // now + timeout overflows the clock for very long timeouts (the default,
  // milliseconds::max(), among them): those wait without a deadline.
  const auto longest = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  if (timeout >= longest) {
    ready_.wait(lock, has_item);
  } else if (!ready_.wait_until(lock, now + timeout, has_item)) {
    return std::nullopt;
  }
  StreamItem item = std::move(items_.front());
  items_.pop_front();
  return item;
}

std::optional<StreamItem> StreamQueue::try_get() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (items_.empty()) return std::nullopt;
  StreamItem item = std::move(items_.front());
  items_.pop_front();
  return item;
}

size_t StreamQueue::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return items_.size();
}

}  // namespace tavllm
