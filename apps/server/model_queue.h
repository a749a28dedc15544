// Turns at the models: one generation at a time per model, in the order the
// requests came. The HTTP front end decides here who runs, so that a request
// whose model is busy waits as an entry in that model's queue, holding no
// thread; the runtime's own lock is then never waited on.
//
// A waiting streamed request has its answer begun: the bytes in its
// `unsent` (the stream's head, at first) and then, every heartbeat
// interval, its keep-alive comment, written without waiting by one timer
// thread for all of them, so that a proxy with an idle timeout keeps the
// stream. Bytes the socket does not take stay in `unsent` (a keep-alive is
// added only once it is empty, so a client that does not read holds one
// comment at most); the request's own thread writes them first when its turn
// comes.
//
// The first in line is called ahead of its turn: its thread is woken while
// the generation before it runs and waits in await_turn(), spinning briefly
// before it sleeps, so that the model passes to an awake thread the moment
// it is free rather than to one still waking (which, for short generations,
// would leave the model idle for a good part of the time). That holds one
// request thread per busy model, at most `max_called` for all models
// together; a first in line past them is called when its turn comes.
// Everything here is thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavllm::app {

class ModelQueue {
 public:
  // Requests that may wait for one model; the next one is refused (503)
  // rather than queued. Each holds a descriptor and its body's share of the
  // bodies' budget; a thousand clients of one model (an evaluation run at
  // high concurrency) all wait.
  static constexpr size_t kMaxWaiting = 1024;

  // A request waiting for its model. The front end derives its own.
  struct Waiter {
    virtual ~Waiter();
    int fd = -1;
    bool streamed = false;
    std::string keep_alive;  // one keep-alive comment in the stream's framing
    std::string unsent;      // guarded by the queue while it waits

   private:
    friend class ModelQueue;
    enum State { kWaiting, kTurn, kLeft };
    std::atomic<int> state_{kWaiting};
    bool called_ = false;  // guarded by its line's mutex
  };
  using WaiterPtr = std::shared_ptr<Waiter>;

  // `on_call` is called once for each waiter, with no lock held, for its
  // thread to call await_turn(): ahead of its turn when it becomes the first
  // in line (on the thread that queued it or ended the turn before), or when
  // its turn comes (on the thread that ended the previous turn).
  ModelQueue(size_t models, std::chrono::milliseconds heartbeat, size_t max_called,
             std::function<void(WaiterPtr)> on_call);
  ~ModelQueue();
  ModelQueue(const ModelQueue&) = delete;
  ModelQueue& operator=(const ModelQueue&) = delete;

  enum class Entry {
    kRun,   // the model was free: it is the caller's until done()
    kWait,  // queued; it is called through `on_call`
    kFull,  // kMaxWaiting already wait; nothing changed
  };
  // Takes a turn on model `model` (an index below `models`). A streamed
  // waiter that is queued has its `unsent` written as far as the socket
  // takes it at once.
  Entry enter(size_t model, const WaiterPtr& waiter);
  // After its call: waits until the turn of `waiter` on `model` has come
  // (true: the model is its own until it calls done()) or its client has
  // left (false: it never gets a turn).
  bool await_turn(size_t model, Waiter& waiter);
  // Ends the turn on `model`: the first waiter's turn begins, or the model
  // is free.
  void done(size_t model);
  // Takes `waiter` out of the queue of `model` if it is still there (its
  // client left): it never gets a turn then. True when it has not been
  // called (and never will be); once called, its await_turn() returns false.
  bool leave(size_t model, const WaiterPtr& waiter);
  // Requests waiting for `model` now.
  size_t waiting(size_t model) const;

 private:
  struct Line {
    mutable std::mutex mutex;
    std::condition_variable turn;  // a called waiter's turn came, or it left
    bool busy = false;
    std::deque<WaiterPtr> waiters;
  };

  // Marks the first in line called, when it was not and fewer than
  // `max_called_` are: it is returned, for on_call.
  // REQUIRES: the line's mutex is held.
  WaiterPtr call_first(Line& line);
  // Ends a waiter's wait with `state` (and its call).
  // REQUIRES: the line's mutex is held; the waiter has left the line.
  void end_wait(Waiter& waiter, Waiter::State state);
  void count_stream(const Waiter& waiter, int change);

  // Writes what the socket takes of a waiter's unsent bytes.
  // REQUIRES: its line's mutex is held.
  static void flush(Waiter& waiter);
  void beat();

  std::vector<std::unique_ptr<Line>> lines_;
  std::function<void(WaiterPtr)> on_call_;
  std::chrono::milliseconds heartbeat_;
  const size_t max_called_;
  std::atomic<size_t> called_{0};  // waiters called and still waiting, all lines
  std::mutex timer_mutex_;
  std::condition_variable timer_wake_;
  size_t streams_ = 0;  // streamed waiters, guarded by timer_mutex_
  bool stop_ = false;   // guarded by timer_mutex_
  std::thread timer_;
};

}  // namespace tavllm::app
