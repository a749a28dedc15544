#include "server/connection_gate.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/json.h"
#include "core/work_thread.h"
#include "server/api_error.h"

namespace tavllm::app {
namespace {

using Clock = std::chrono::steady_clock;

// The gate thread's reads, lingering ones included, go through one buffer
// of this size on its stack.
constexpr size_t kReadChunk = 16u << 10;
// How long a request thread waits for the request of a new connection
// before the gate takes the connection, in milliseconds.
constexpr int kFirstRequestWait = 2;
// How long the request thread that answered a kept-alive connection waits
// for its next request, while no other request is queued, in milliseconds.
constexpr int kNextRequestWait = 2;
// epoll tags: a connection at the gate is tagged with its descriptor.
constexpr uint64_t kWakeTag = uint64_t{1} << 62;
constexpr uint64_t kWatchTag = uint64_t{1} << 63;
constexpr int kEvents = 256;

enum class Phase {
  kFresh,   // accepted, not read yet
  kIdle,    // between requests
  kHead,    // a request has begun
  kBody,    // its head is admitted; its body is being read
  kLinger,  // answered for the last time: writing the answer, then reading
            // and dropping what the client still sends until it stops
};

// What reading a connection's bytes came to.
enum class Progress {
  kRequest,  // a complete request is in the reader
  kWait,     // more bytes are needed
  kLinger,   // answered for the last time; the connection lingers
  kClosed,   // the client closed first
};

struct Conn {
  GateConnection connection;
  RequestReader reader;  // none while lingering
  Phase phase = Phase::kFresh;
  Clock::time_point deadline;
  Clock::time_point listed = Clock::time_point::min();  // its entry in the deadline set
  size_t charged = 0;  // bytes held for its body, counted in the budget
  uint32_t events = 0;  // what the gate's epoll watches for it, while at the gate

  // Lingering: the answer's bytes the socket has not taken yet (the write
  // side is shut once they are all written), when lingering ends, and when
  // the client last sent bytes.
  std::string unsent;
  Clock::time_point linger_end;
  Clock::time_point heard;
  bool drained = false;  // nothing more comes from the client (it ended its side, or failed)
};
using ConnPtr = std::unique_ptr<Conn>;

struct Watch {
  int fd = -1;
  std::function<void()> on_leave;
  bool left = false;    // its client has gone
  bool called = false;  // on_leave has been called
};

bool expects_continue(const HttpRequest& head) {
  const std::string* expect = head.header("Expect");
  if (expect == nullptr || head.version < 11) return false;
  std::string value = *expect;
  std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::tolower(c); });
  return value == "100-continue";
}

}  // namespace

std::string refusal_answer(const Refusal& refusal) {
  const std::string message = refusal.message.empty() ? reason_text(refusal.status) : refusal.message;
  const ErrorReply reply = error_reply(std::make_exception_ptr(HttpError(refusal.status, message)));
  const std::string body = dump_json(reply.body);
  return "HTTP/1.1 " + std::to_string(refusal.status) + " " + std::string(reason_phrase(refusal.status)) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

struct ConnectionGate::State {
  GateOptions options;
  Serve serve;
  Screen screen;
  int epoll_fd = -1;
  int wake_fd = -1;
  std::atomic<size_t> bodies_bytes{0};

  std::mutex mutex;
  std::vector<ConnPtr> incoming;  // guarded by `mutex`
  bool stopping = false;          // guarded by `mutex`
  bool stopped = false;           // shutdown() has run
  std::thread thread;

  // Request threads and their queue: a connection with a complete request
  // (or a new one), or a parked one with the work that resumes it.
  struct Job {
    ConnPtr c;
    Resume work{};
  };
  std::mutex queue_mutex;
  std::condition_variable queue_ready;
  std::deque<Job> queue;         // guarded by `queue_mutex`
  bool workers_stop = false;     // guarded by `queue_mutex`
  // Parked connections, and the work of resumes that came before their
  // Serve returned; by descriptor, guarded by `queue_mutex`.
  std::unordered_map<int, ConnPtr> parked;
  std::unordered_map<int, Resume> early;
  // Request threads render chat templates and call the runtimes: their
  // stack is the size the templates' nesting bounds were measured against.
  std::vector<WorkThread> workers;

  // Watches; the mutex is held while an `on_leave` runs, and around every
  // change of a watched descriptor's registration.
  std::mutex watch_mutex;
  std::map<uint64_t, Watch> watches;
  uint64_t next_watch = 1;
  std::vector<uint64_t> left_watches;  // whose client has gone, their on_leave not called yet

  // Connections at the gate (gate thread only), by descriptor, and their
  // deadlines.
  std::unordered_map<int, ConnPtr> waiting;
  std::set<std::pair<Clock::time_point, int>> deadlines;

  // --- the budget of bodies

  // Counts `held` bytes in all for the body of `c` (its buffer's capacity
  // and the pending buffer's, which holds the body's bytes until the reader
  // takes them), before they are held: false when the growth does not fit.
  bool hold(Conn& c, size_t held) {
    if (held <= c.charged) return true;
    const size_t more = held - c.charged;
    size_t now = bodies_bytes.load();
    do {
      if (more > options.max_bodies_bytes - std::min(now, options.max_bodies_bytes)) return false;
    } while (!bodies_bytes.compare_exchange_weak(now, now + more));
    c.charged = held;
    return true;
  }

  void release(Conn& c) {
    bodies_bytes -= c.charged;
    c.charged = 0;
  }

  // --- reading

  // Answers `c` for the last time and lingers.
  void refuse(Conn& c, const Refusal& refusal) {
    c.unsent = refusal_answer(refusal);
    linger(c);
  }

  // Ends `c`'s requests: it keeps no reader, no pending bytes and no budget,
  // writes what is left of its answer (what the socket does not take at once
  // waits for the gate) and reads and drops what the client still sends, so
  // that the socket is never closed with unread bytes while the client
  // sends (which would reset the connection before it reads the answer).
  void linger(Conn& c) {
    release(c);
    { RequestReader none = std::move(c.reader); }
    c.connection.pending = std::string();
    c.phase = Phase::kLinger;
    const Clock::time_point now = Clock::now();
    c.linger_end = now + options.linger_time;
    c.heard = now;
    c.deadline = std::min(c.linger_end, now + options.linger_timeout);
    flush(c);
  }

  // Writes what the socket takes of a lingering connection's answer; once it
  // is all written, shuts the write side, so that the client sees where the
  // answer ends. A client that is gone has nothing more to read or send.
  void flush(Conn& c) {
    while (!c.unsent.empty()) {
      const ssize_t n = ::send(c.connection.fd, c.unsent.data(), c.unsent.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        c.unsent.erase(0, static_cast<size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return;
      } else {
        c.unsent.clear();
        c.drained = true;
        break;
      }
    }
    c.unsent.shrink_to_fit();
    ::shutdown(c.connection.fd, SHUT_WR);
  }

  // Reads and drops what a lingering client sent, one buffer at a time.
  void discard(Conn& c) {
    char buffer[kReadChunk];
    const ssize_t n = ::recv(c.connection.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      c.heard = Clock::now();
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      c.drained = true;
      if (n < 0) c.unsent.clear();  // reset: the answer cannot reach it
    }
  }

  // A lingering connection that has nothing left to write or to read.
  static bool lingered(const Conn& c) { return c.phase == Phase::kLinger && c.drained && c.unsent.empty(); }

  // What the gate's epoll watches for a connection at the gate.
  static uint32_t wanted(const Conn& c) {
    if (c.phase != Phase::kLinger) return EPOLLIN | EPOLLRDHUP;
    return (c.drained ? 0u : uint32_t{EPOLLIN}) | (c.unsent.empty() ? 0u : uint32_t{EPOLLOUT});
  }

  // Reads what arrived without waiting: false once the client has closed.
  // REQUIRES: `c` is not lingering.
  bool take_input(Conn& c, bool& got) {
    char buffer[kReadChunk];
    const ssize_t n = ::recv(c.connection.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    got = n > 0;
    if (n == 0) return false;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    std::string& pending = c.connection.pending;
    if (c.phase == Phase::kBody && pending.size() + static_cast<size_t>(n) > pending.capacity()) {
      // The pending buffer grows as a string does (reserving at least twice
      // its capacity gives exactly that), charged first.
      const size_t room = std::max(pending.size() + static_cast<size_t>(n), 2 * pending.capacity());
      if (!hold(c, c.reader.body_capacity() + room)) {
        refuse(c, Refusal{503, ""});
        return true;
      }
      pending.reserve(room);
    }
    pending.append(buffer, static_cast<size_t>(n));
    return true;
  }

  // Reads the pending bytes of a connection as far as they go.
  Progress advance(Conn& c) {
    for (;;) {
      std::string& pending = c.connection.pending;
      if (c.phase == Phase::kFresh || c.phase == Phase::kIdle) {
        if (pending.empty()) return Progress::kWait;
        if (c.phase == Phase::kIdle) c.deadline = Clock::now() + options.header_timeout;
        c.phase = Phase::kHead;
      }
      // A body is charged for the room its buffer takes to hold the pending
      // bytes, before the reader grows it.
      if (c.phase == Phase::kBody && c.reader.request().has_body &&
          !hold(c, c.reader.body_capacity(pending.size()) + pending.capacity())) {
        refuse(c, Refusal{503, ""});
        return Progress::kLinger;
      }
      switch (c.reader.feed(pending)) {
        case RequestReader::Step::kMore: return Progress::kWait;
        case RequestReader::Step::kDone: return Progress::kRequest;
        case RequestReader::Step::kRefused: {
          Refusal refusal{c.reader.status(), ""};
          if (refusal.status == 400) refusal.message = "The request could not be read (" + c.reader.detail() + ").";
          refuse(c, refusal);
          return Progress::kLinger;
        }
        case RequestReader::Step::kHead: {
          const HttpRequest& head = c.reader.request();
          if (std::optional<Refusal> refusal = screen(head)) {
            refuse(c, *refusal);
            return Progress::kLinger;
          }
          c.phase = Phase::kBody;
          if (head.has_body) {
            c.deadline = Clock::now() + options.body_timeout;
            if (pending.empty() && expects_continue(head)) {
              static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
              [[maybe_unused]] ssize_t n =
                  ::send(c.connection.fd, kContinue, sizeof kContinue - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            }
          }
          break;
        }
      }
    }
  }

  // advance(), reading more as long as bytes are there without waiting.
  Progress at_hand(Conn& c) {
    for (;;) {
      const Progress progress = advance(c);
      if (progress != Progress::kWait) return progress;
      bool got = false;
      if (!take_input(c, got)) return Progress::kClosed;
      if (c.phase == Phase::kLinger) return Progress::kLinger;  // refused for its body's room
      if (!got) return Progress::kWait;
    }
  }

  // --- request threads

  void enqueue(ConnPtr c, Resume work = {}) {
    {
      std::lock_guard<std::mutex> guard(queue_mutex);
      queue.push_back(Job{std::move(c), std::move(work)});
    }
    queue_ready.notify_one();
  }

  // A connection whose Serve returned kPark: it waits for its resume, or
  // goes with the one that came first.
  void park(ConnPtr c) {
    const int fd = c->connection.fd;
    {
      std::lock_guard<std::mutex> guard(queue_mutex);
      auto it = early.find(fd);
      if (it == early.end()) {
        parked.emplace(fd, std::move(c));
        return;
      }
      queue.push_back(Job{std::move(c), std::move(it->second)});
      early.erase(it);
    }
    queue_ready.notify_one();
  }

  void resume(int fd, Resume work) {
    {
      std::lock_guard<std::mutex> guard(queue_mutex);
      auto it = parked.find(fd);
      if (it == parked.end()) {
        early.emplace(fd, std::move(work));
        return;
      }
      queue.push_back(Job{std::move(it->second), std::move(work)});
      parked.erase(it);
    }
    queue_ready.notify_one();
  }

  bool queue_empty() {
    std::lock_guard<std::mutex> guard(queue_mutex);
    return queue.empty();
  }

  // Lets the request threads finish what they serve and what is parked, and
  // joins them.
  void stop_workers() {
    {
      std::lock_guard<std::mutex> guard(queue_mutex);
      workers_stop = true;
    }
    queue_ready.notify_all();
    for (WorkThread& worker : workers) {
      if (worker.joinable()) worker.join();
    }
  }

  void work() {
    for (;;) {
      Job job;
      {
        // Once stopping, a thread ends when nothing is queued or parked (a
        // parked connection is resumed by a request thread, or by a thread
        // of a generation that one of them runs).
        std::unique_lock<std::mutex> lock(queue_mutex);
        const auto done = [&] { return workers_stop && queue.empty() && parked.empty() && early.empty(); };
        queue_ready.wait(lock, [&] { return !queue.empty() || done(); });
        if (queue.empty()) {
          lock.unlock();
          queue_ready.notify_all();
          return;
        }
        job = std::move(queue.front());
        queue.pop_front();
      }
      if (job.work) {
        run(std::move(job.c), std::move(job.work));
      } else if (job.c->phase == Phase::kFresh) {
        first_request(std::move(job.c));
      } else {
        run(std::move(job.c));
      }
    }
  }

  // A new connection: a client usually sends its request right after
  // connecting, so it is waited for briefly here (which saves waking the
  // gate thread); otherwise the gate takes the connection.
  void first_request(ConnPtr c) {
    pollfd p{c->connection.fd, POLLIN, 0};
    if (::poll(&p, 1, kFirstRequestWait) <= 0) return hand_in(std::move(c));
    switch (at_hand(*c)) {
      case Progress::kRequest: return run(std::move(c));
      case Progress::kClosed: return close_now(*c);
      default: return hand_in(std::move(c));
    }
  }

  void close_now(Conn& c) {
    release(c);
    ::close(c.connection.fd);
  }

  // Serves the complete request in `c`'s reader (or, for a parked
  // connection, finishes its request with `resumed`), and the connection's
  // next ones as long as they are at hand or come within kNextRequestWait.
  void run(ConnPtr c, Resume resumed = {}) {
    for (;;) {
      AfterRequest after = AfterRequest::kClose;
      try {
        if (resumed) {
          after = std::exchange(resumed, Resume{})(c->connection);
        } else {
          HttpRequest request = c->reader.take();
          after = serve(c->connection, request);
        }
      } catch (...) {
        after = AfterRequest::kClose;
      }
      if (after == AfterRequest::kPark) return park(std::move(c));
      release(*c);
      ++c->connection.served;
      if (after == AfterRequest::kClose) return close_now(*c);
      if (after == AfterRequest::kDiscard) {
        linger(*c);
        break;
      }
      c->reader = RequestReader(options.limits);
      c->phase = Phase::kIdle;
      c->deadline = Clock::now() + options.keep_alive_timeout;
      Progress progress = at_hand(*c);
      if (progress == Progress::kWait && c->phase == Phase::kIdle && queue_empty()) {
        pollfd p{c->connection.fd, POLLIN, 0};
        if (::poll(&p, 1, kNextRequestWait) > 0) progress = at_hand(*c);
      }
      if (progress == Progress::kRequest) continue;
      if (progress == Progress::kClosed) return close_now(*c);
      break;
    }
    hand_in(std::move(c));
  }

  // --- the gate thread

  void wake() {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
  }

  void hand_in(ConnPtr c) {
    if (lingered(*c)) return close_now(*c);
    {
      std::lock_guard<std::mutex> guard(mutex);
      if (!stopping) {
        incoming.push_back(std::move(c));
      }
    }
    if (c) return close_now(*c);
    wake();
  }

  void relist(Conn& c) {
    if (c.listed == c.deadline) return;
    deadlines.erase({c.listed, c.connection.fd});
    deadlines.insert({c.deadline, c.connection.fd});
    c.listed = c.deadline;
  }

  void take_in(ConnPtr c) {
    const int fd = c->connection.fd;
    epoll_event event{};
    event.events = c->events = wanted(*c);
    event.data.u64 = static_cast<uint64_t>(fd);
    if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event) != 0) return close_now(*c);
    c->listed = Clock::time_point::min();
    relist(*c);
    waiting[fd] = std::move(c);
  }

  // Lists a connection at the gate under its deadline and watches for what
  // it waits for now.
  void rearm(Conn& c) {
    relist(c);
    const uint32_t events = wanted(c);
    if (events == c.events) return;
    epoll_event event{};
    event.events = events;
    event.data.u64 = static_cast<uint64_t>(c.connection.fd);
    ::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, c.connection.fd, &event);
    c.events = events;
  }

  // Takes a connection off the gate (its descriptor stays open).
  ConnPtr take_out(int fd) {
    auto it = waiting.find(fd);
    ConnPtr c = std::move(it->second);
    waiting.erase(it);
    deadlines.erase({c->listed, fd});
    ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
    return c;
  }

  void close_at_gate(int fd) { close_now(*take_out(fd)); }

  // Acts on what reading a connection at the gate came to.
  void settle(int fd, Progress progress) {
    if (progress == Progress::kRequest) return enqueue(take_out(fd));
    Conn& c = *waiting.at(fd);
    if (progress == Progress::kClosed || lingered(c)) return close_at_gate(fd);
    rearm(c);
  }

  void on_event(int fd, uint32_t events) {
    auto it = waiting.find(fd);
    if (it == waiting.end()) return;
    Conn& c = *it->second;
    if (c.phase == Phase::kLinger) {
      if (!c.unsent.empty() && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0) flush(c);
      if (!c.drained && (events & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP)) != 0) discard(c);
      return settle(fd, Progress::kLinger);
    }
    bool got = false;
    const bool open = take_input(c, got);
    if (c.phase == Phase::kLinger) return settle(fd, Progress::kLinger);  // refused for its body's room
    // Bytes that arrived with the end of the connection are read first.
    const Progress progress = got ? advance(c) : Progress::kWait;
    settle(fd, open || progress == Progress::kRequest ? progress : Progress::kClosed);
  }

  // A deadline has passed. A request that arrived whole is served even when
  // this thread comes to it late: only what the client has not sent misses
  // the deadline.
  void on_deadline(int fd) {
    Conn& c = *waiting.at(fd);
    if (c.phase == Phase::kIdle) return close_at_gate(fd);
    if (c.phase == Phase::kLinger) {
      // Ends once the client has been silent for `linger_timeout` (bytes
      // that arrived just now count) or at `linger_end`.
      if (!c.drained) discard(c);
      c.deadline = std::min(c.linger_end, c.heard + options.linger_timeout);
      if (c.deadline <= Clock::now()) return close_at_gate(fd);
      return settle(fd, Progress::kLinger);
    }
    Progress progress = at_hand(c);
    if (progress == Progress::kWait && c.deadline <= Clock::now()) {
      // A connection that sent nothing ends quietly; a request begun gets
      // its status.
      if (c.phase == Phase::kFresh) return close_at_gate(fd);
      refuse(c, Refusal{408, ""});
      progress = Progress::kLinger;
    }
    settle(fd, progress);
  }

  // Calls, once, the `on_leave` of the watches whose client has gone.
  void call_watches() {
    std::lock_guard<std::mutex> guard(watch_mutex);
    for (const uint64_t id : std::exchange(left_watches, {})) {
      auto it = watches.find(id);
      if (it == watches.end() || it->second.called) continue;
      it->second.called = true;
      it->second.on_leave();
    }
  }

  void on_left(uint64_t id) {
    std::lock_guard<std::mutex> guard(watch_mutex);
    auto it = watches.find(id);
    if (it == watches.end() || it->second.left) return;
    it->second.left = true;
    left_watches.push_back(id);
    ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, it->second.fd, nullptr);
  }

  void loop() {
    std::vector<epoll_event> events(kEvents);
    for (;;) {
      std::vector<ConnPtr> arrived;
      bool stop = false;
      {
        std::lock_guard<std::mutex> guard(mutex);
        arrived.swap(incoming);
        stop = stopping;
      }
      for (ConnPtr& c : arrived) take_in(std::move(c));
      if (stop) break;

      auto now = Clock::now();
      while (!deadlines.empty() && deadlines.begin()->first <= now) on_deadline(deadlines.begin()->second);
      call_watches();
      auto next = Clock::time_point::max();
      if (!deadlines.empty()) next = deadlines.begin()->first;
      int timeout = -1;
      if (next != Clock::time_point::max()) {
        timeout = static_cast<int>(std::max<int64_t>(
            0, std::chrono::ceil<std::chrono::milliseconds>(next - now).count()));
      }
      const int n = ::epoll_wait(epoll_fd, events.data(), kEvents, timeout);
      for (int i = 0; i < n; ++i) {
        const uint64_t tag = events[i].data.u64;
        if (tag == kWakeTag) {
          uint64_t count = 0;
          [[maybe_unused]] ssize_t r = ::read(wake_fd, &count, sizeof count);
        } else if ((tag & kWatchTag) != 0) {
          on_left(tag & ~kWatchTag);
        } else {
          on_event(static_cast<int>(tag), events[i].events);
        }
      }
      call_watches();
    }
    while (!waiting.empty()) close_at_gate(waiting.begin()->first);
  }
};

ConnectionGate::ConnectionGate(GateOptions options, Serve serve, Screen screen) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.options = options;
  s.serve = std::move(serve);
  s.screen = std::move(screen);
  s.wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  s.epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (s.wake_fd < 0 || s.epoll_fd < 0) throw IoError("Cannot create the connection gate's event descriptors");
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kWakeTag;
  ::epoll_ctl(s.epoll_fd, EPOLL_CTL_ADD, s.wake_fd, &event);
  try {
    for (size_t i = 0; i < std::max<size_t>(options.threads, 1); ++i) {
      s.workers.emplace_back([state = state_.get()] { state->work(); });
    }
    s.thread = std::thread([state = state_.get()] { state->loop(); });
  } catch (...) {
    // A thread that cannot be started fails the server's start; those that
    // started end before the state they share goes.
    s.stop_workers();
    ::close(s.wake_fd);
    ::close(s.epoll_fd);
    throw;
  }
}

ConnectionGate::~ConnectionGate() {
  shutdown();
  ::close(state_->wake_fd);
  ::close(state_->epoll_fd);
}

void ConnectionGate::admit(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  auto c = std::make_unique<Conn>();
  c->connection.fd = fd;
  c->reader = RequestReader(state_->options.limits);
  c->deadline = Clock::now() + state_->options.header_timeout;
  state_->enqueue(std::move(c));
}

uint64_t ConnectionGate::watch(int fd, std::function<void()> on_leave) {
  std::lock_guard<std::mutex> guard(state_->watch_mutex);
  const uint64_t id = state_->next_watch++;
  state_->watches[id] = Watch{.fd = fd, .on_leave = std::move(on_leave), .left = false, .called = false};
  epoll_event event{};
  event.events = EPOLLRDHUP;
  event.data.u64 = kWatchTag | id;
  ::epoll_ctl(state_->epoll_fd, EPOLL_CTL_ADD, fd, &event);
  return id;
}

void ConnectionGate::unwatch(uint64_t id) {
  std::lock_guard<std::mutex> guard(state_->watch_mutex);
  auto it = state_->watches.find(id);
  if (it == state_->watches.end()) return;
  if (!it->second.left) ::epoll_ctl(state_->epoll_fd, EPOLL_CTL_DEL, it->second.fd, nullptr);
  state_->watches.erase(it);
}

void ConnectionGate::resume(int fd, Resume work) { state_->resume(fd, std::move(work)); }

void ConnectionGate::shutdown() {
  State& s = *state_;
  if (s.stopped) return;
  s.stopped = true;
  {
    std::lock_guard<std::mutex> guard(s.mutex);
    s.stopping = true;
  }
  s.wake();
  s.thread.join();
  // Requests in progress finish; their connections are closed after them.
  s.stop_workers();
  std::lock_guard<std::mutex> guard(s.mutex);
  for (ConnPtr& c : s.incoming) s.close_now(*c);
  s.incoming.clear();
}

}  // namespace tavllm::app
