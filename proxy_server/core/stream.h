// Stream items and the caller-owned stream queue.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace tavllm {

// ("token", piece) or ("status", "FINISH" / "ERROR"); nothing else.
struct StreamItem {
  std::string kind;
  std::string value;
  bool operator==(const StreamItem&) const = default;
};

// An unbounded first-in, first-out queue, safe for any number of producer and
// consumer threads. put() never blocks; get() waits up to a timeout.
class StreamQueue {
 public:
  void put(StreamItem item);
  // The oldest item, or nullopt when none arrived within `timeout`.
  std::optional<StreamItem> get(std::chrono::milliseconds timeout = std::chrono::milliseconds::max());
  // The oldest item if one is there now.
  std::optional<StreamItem> try_get();
  size_t size() const;
  bool empty() const { return size() == 0; }

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<StreamItem> items_;
};

}  // namespace tavllm
