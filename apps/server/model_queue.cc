/*
 * Runs one generation at a time per model, handing each model over in arrival order. Each Line
 * keeps a busy flag and a deque of waiters under its own mutex: enter claims a free model or
 * queues, done passes the turn to the front waiter or frees the model, and leave drops a departed
 * waiter. A shared atomic bounds how many front waiters are called ahead of their turn, and a
 * timer thread writes pending bytes and keep-alives to streamed waiters.
 */
#include "server/model_queue.h"

#include <sys/socket.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <thread>

namespace tavllm::app {
namespace {

// Tells the processor that this thread spins.
void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

ModelQueue::Waiter::~Waiter() = default;

ModelQueue::ModelQueue(size_t models, std::chrono::milliseconds heartbeat, size_t max_called,
                       std::function<void(WaiterPtr)> on_call)
    : on_call_(std::move(on_call)), heartbeat_(heartbeat), max_called_(max_called) {
  for (size_t i = 0; i < models; ++i) lines_.push_back(std::make_unique<Line>());
  // The timer thread starts here but sleeps until a streamed waiter is counted; the destructor
  // sets stop_ and joins it.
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
  WaiterPtr call;
  {
    std::lock_guard<std::mutex> guard(line.mutex);
    // A waiter is queued only while the model is busy, so a free line's queue is always empty.
    if (!line.busy) {
      assert(line.waiters.empty());
      line.busy = true;
      return Entry::kRun;
    }
    if (line.waiters.size() >= kMaxWaiting) return Entry::kFull;
    line.waiters.push_back(waiter);
    // A newcomer landing at the front is called at once if a call slot is free.
    call = call_first(line);
    if (waiter->streamed) flush(*waiter);
  }
  count_stream(*waiter, +1);
  if (call) on_call_(std::move(call));
  return Entry::kWait;
}

bool ModelQueue::await_turn(size_t model, Waiter& waiter) {
  // Long enough to bridge the rest of a short generation; a longer one is
  // waited for asleep.
  constexpr auto kSpin = std::chrono::microseconds(250);
  // Spins up to 250 microseconds; if done() or leave() sets the state meanwhile, the mutex and
  // sleep are skipped.
  const auto until = std::chrono::steady_clock::now() + kSpin;
  while (waiter.state_.load() == Waiter::kWaiting && std::chrono::steady_clock::now() < until) cpu_relax();
  if (waiter.state_.load() == Waiter::kWaiting) {
    Line& line = *lines_.at(model);
    std::unique_lock<std::mutex> lock(line.mutex);
    line.turn.wait(lock, [&] { return waiter.state_.load() != Waiter::kWaiting; });
  }
  return waiter.state_.load() == Waiter::kTurn;
}

void ModelQueue::done(size_t model) {
  Line& line = *lines_.at(model);
  WaiterPtr next;
  WaiterPtr call;
  bool was_called = false;
  {
    std::lock_guard<std::mutex> guard(line.mutex);
    assert(line.busy);
    if (line.waiters.empty()) {
      line.busy = false;
      return;
    }
    next = std::move(line.waiters.front());
    line.waiters.pop_front();
    // A called waiter already sleeps in await_turn and only needs a notify; an uncalled one gets
    // its thread through on_call, and its await_turn returns at once since the state is already
    // kTurn.
    was_called = next->called_;
    end_wait(*next, Waiter::kTurn);
    call = call_first(line);
  }
  if (was_called) line.turn.notify_all();
  count_stream(*next, -1);
  if (!was_called) on_call_(std::move(next));
  if (call) on_call_(std::move(call));
}

bool ModelQueue::leave(size_t model, const WaiterPtr& waiter) {
  Line& line = *lines_.at(model);
  WaiterPtr call;
  bool was_called = false;
  {
    std::lock_guard<std::mutex> guard(line.mutex);
    auto it = std::find(line.waiters.begin(), line.waiters.end(), waiter);
    if (it == line.waiters.end()) return false;
    line.waiters.erase(it);
    was_called = waiter->called_;
    end_wait(*waiter, Waiter::kLeft);
    call = call_first(line);
  }
  if (was_called) line.turn.notify_all();
  count_stream(*waiter, -1);
  if (call) on_call_(std::move(call));
  // False when a called thread sleeps in await_turn; it is notified and reads kLeft.
  return !was_called;
}

ModelQueue::WaiterPtr ModelQueue::call_first(Line& line) {
  if (line.waiters.empty() || line.waiters.front()->called_) return nullptr;
  size_t called = called_.load();
  // Reserves one of max_called_ slots shared by all lines; with 4 slots all held, this front stays
  // uncalled until done() gives it its turn.
  do {
    if (called >= max_called_) return nullptr;
  } while (!called_.compare_exchange_weak(called, called + 1));
  line.waiters.front()->called_ = true;
  return line.waiters.front();
}

void ModelQueue::end_wait(Waiter& waiter, Waiter::State state) {
  waiter.state_.store(state);
  if (waiter.called_) --called_;
}

void ModelQueue::count_stream(const Waiter& waiter, int change) {
  if (!waiter.streamed) return;
  {
    std::lock_guard<std::mutex> guard(timer_mutex_);
    streams_ = change > 0 ? streams_ + 1 : streams_ - 1;
  }
  // Only an increase wakes the timer, which sleeps until streams_ is above zero.
  if (change > 0) timer_wake_.notify_all();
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
    // Each beat first waits one heartbeat, returning at once on stop.
    if (timer_wake_.wait_for(lock, heartbeat_, [&] { return stop_; })) return;
    lock.unlock();
    for (const auto& line : lines_) {
      std::lock_guard<std::mutex> guard(line->mutex);
      for (const WaiterPtr& waiter : line->waiters) {
        if (!waiter->streamed) continue;
        // A keep-alive is added only once earlier bytes are gone, so a client that does not read
        // holds at most one.
        if (waiter->unsent.empty()) waiter->unsent = waiter->keep_alive;
        flush(*waiter);
      }
    }
    lock.lock();
  }
}

}  // namespace tavllm::app
