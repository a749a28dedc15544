#include "server/model_queue.h"

#include <sys/socket.h>

#include <algorithm>
#include <cassert>
#include <cerrno>

namespace tavllm::app {

ModelQueue::Waiter::~Waiter() = default;

ModelQueue::ModelQueue(size_t models, std::chrono::milliseconds heartbeat, std::function<void(WaiterPtr)> on_turn)
    : on_turn_(std::move(on_turn)), heartbeat_(heartbeat) {
  for (size_t i = 0; i < models; ++i) lines_.push_back(std::make_unique<Line>());
  timer_ = std::thread([this] { beat(); });
}

ModelQueue::~ModelQueue() {
  {
    std::lock_guard<std::mutex> guard(timer_mutex_);
    stop_ = true;
  }
  timer_wake_.notify_all();
  timer_.join();
}

ModelQueue::Entry ModelQueue::enter(size_t model, const WaiterPtr& waiter) {
  Line& line = *lines_.at(model);
  {
    std::lock_guard<std::mutex> guard(line.mutex);
    if (!line.busy) {
      assert(line.waiters.empty());
      line.busy = true;
      return Entry::kRun;
    }
    if (line.waiters.size() >= kMaxWaiting) return Entry::kFull;
    line.waiters.push_back(waiter);
    if (!waiter->streamed) return Entry::kWait;
    flush(*waiter);
  }
  {
    std::lock_guard<std::mutex> guard(timer_mutex_);
    ++streams_;
  }
  timer_wake_.notify_all();
  return Entry::kWait;
}

void ModelQueue::done(size_t model) {
  Line& line = *lines_.at(model);
  WaiterPtr next;
  {
    std::lock_guard<std::mutex> guard(line.mutex);
    assert(line.busy);
    if (line.waiters.empty()) {
      line.busy = false;
      return;
    }
    next = std::move(line.waiters.front());
    line.waiters.pop_front();
  }
  if (next->streamed) {
    std::lock_guard<std::mutex> guard(timer_mutex_);
    --streams_;
  }
  on_turn_(std::move(next));
}

bool ModelQueue::leave(size_t model, const WaiterPtr& waiter) {
  Line& line = *lines_.at(model);
  {
    std::lock_guard<std::mutex> guard(line.mutex);
    auto it = std::find(line.waiters.begin(), line.waiters.end(), waiter);
    if (it == line.waiters.end()) return false;
    line.waiters.erase(it);
  }
  if (waiter->streamed) {
    std::lock_guard<std::mutex> guard(timer_mutex_);
    --streams_;
  }
  return true;
}

size_t ModelQueue::waiting(size_t model) const {
  const Line& line = *lines_.at(model);
  std::lock_guard<std::mutex> guard(line.mutex);
  return line.waiters.size();
}

void ModelQueue::flush(Waiter& waiter) {
  while (!waiter.unsent.empty()) {
    const ssize_t n = ::send(waiter.fd, waiter.unsent.data(), waiter.unsent.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      waiter.unsent.erase(0, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // The socket is full (the rest waits for the next beat or the turn),
      // or the client is gone (its watch sees it leave).
      return;
    }
  }
}

void ModelQueue::beat() {
  std::unique_lock<std::mutex> lock(timer_mutex_);
  for (;;) {
    timer_wake_.wait(lock, [&] { return stop_ || streams_ > 0; });
    if (timer_wake_.wait_for(lock, heartbeat_, [&] { return stop_; })) return;
    lock.unlock();
    for (const auto& line : lines_) {
      std::lock_guard<std::mutex> guard(line->mutex);
      for (const WaiterPtr& waiter : line->waiters) {
        if (!waiter->streamed) continue;
        if (waiter->unsent.empty()) waiter->unsent = waiter->keep_alive;
        flush(*waiter);
      }
    }
    lock.lock();
  }
}

}  // namespace tavllm::app
