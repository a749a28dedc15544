// The stored conversation of the NPU runtime, readable without the runtime
// lock. Writers replace the whole list; a reader works on the one immutable
// snapshot it took, so a concurrent replacement never changes it.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "core/types.h"

namespace tavllm::npu_engine {

class MessageSnapshot {
 public:
  using List = std::vector<ChatMessage>;

  // The current list, or null when none is stored. Thread-safe.
  std::shared_ptr<const List> load() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return list_;
  }
  // Replaces the stored list with `messages`. Thread-safe.
  void store(List messages) {
    auto next = std::make_shared<const List>(std::move(messages));
    std::lock_guard<std::mutex> lock(mutex_);
    list_ = std::move(next);
  }
  // Forgets the stored list. Thread-safe.
  void clear() {
    std::shared_ptr<const List> old;
    std::lock_guard<std::mutex> lock(mutex_);
    old.swap(list_);  // released after the lock, outside the critical section
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const List> list_;
};

}  // namespace tavllm::npu_engine
