#include "server/connection_gate.h"

#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/errors.h"
#include "core/json.h"
#include "server/api_error.h"

namespace tavllm::app {
namespace {

using Clock = std::chrono::steady_clock;

// After refusing a request, what the client still sends is read and dropped
// for at most this long and this much before the socket is closed; closing
// with unread bytes would reset the connection before the client reads the
// answer.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr size_t kLingerBytes = 8u << 20;
constexpr size_t kReadChunk = 16u << 10;
// How long a request thread waits for the head of a new connection before
// the gate takes the connection, in milliseconds.
constexpr int kFirstHeadWait = 2;
// How often a watch's `on_leave` is repeated once the client has left.
constexpr auto kLeaveRepeat = std::chrono::milliseconds(100);

// Finds the blank line that ends a request head, line by line, resuming where
// the previous call stopped.
struct HeadScanner {
  size_t scanned = 0;
  size_t line_start = 0;

  // As find_head_end.
  size_t feed(const std::string& bytes, size_t max_head_bytes, size_t max_line_bytes, int& status) {
    for (; scanned < bytes.size(); ++scanned) {
      if (bytes[scanned] != '\n') continue;
      const size_t line = scanned + 1 - line_start;
      const bool first = line_start == 0;
      if (line > max_line_bytes) {
        status = first ? 414 : 431;
        return 0;
      }
      line_start = scanned + 1;
      // As the library reads heads: a line without CR is skipped, so only
      // CRLF alone ends the head (a head ending in bare line feeds waits at
      // the gate until its deadline rather than in a request thread).
      if (line == 2 && bytes[scanned - 1] == '\r') {
        if (line_start > max_head_bytes) {
          status = 431;
          return 0;
        }
        return line_start;
      }
    }
    if (bytes.size() - line_start > max_line_bytes) {
      status = line_start == 0 ? 414 : 431;
    } else if (bytes.size() > max_head_bytes) {
      status = 431;
    }
    return 0;
  }
};

// The answer to a head over the caps (414 or 431).
std::string refusal(int status) {
  const std::string body = dump_json(error_body(reason_text(status), "invalid_request_error"));
  const char* phrase = status == 414 ? "URI Too Long" : "Request Header Fields Too Large";
  return "HTTP/1.1 " + std::to_string(status) + " " + phrase +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

enum class Phase { kHead, kIdle, kLinger };

struct Watch {
  int fd = -1;
  std::function<void()> on_leave;
  bool left = false;
  Clock::time_point next_call;
};

struct Waiting {
  GateConnection connection;
  Phase phase = Phase::kHead;
  Clock::time_point deadline;
  HeadScanner scanner;
  size_t discard_left = 0;
};

}  // namespace

struct ConnectionGate::State {
  GateOptions options;
  Serve serve;
  int wake_fd = -1;
  std::mutex mutex;
  std::vector<Waiting> incoming;  // guarded by `mutex`
  bool stopping = false;          // guarded by `mutex`
  bool stopped = false;           // shutdown() has run
  std::unique_ptr<httplib::ThreadPool> pool;
  std::thread thread;
  // Watches; the mutex is held while an `on_leave` runs.
  std::mutex watch_mutex;
  std::map<uint64_t, Watch> watches;
  uint64_t next_watch = 1;

  // Calls the `on_leave` of the watches that are due; returns when the next
  // one is.
  Clock::time_point call_watches(Clock::time_point now) {
    auto next = Clock::time_point::max();
    std::lock_guard<std::mutex> guard(watch_mutex);
    for (auto& [id, w] : watches) {
      if (!w.left) continue;
      if (now >= w.next_call) {
        w.on_leave();
        w.next_call = now + kLeaveRepeat;
      }
      next = std::min(next, w.next_call);
    }
    return next;
  }

  void wake() {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
  }

  void hand_in(Waiting waiting) {
    {
      std::lock_guard<std::mutex> guard(mutex);
      if (!stopping) {
        incoming.push_back(std::move(waiting));
        waiting.connection.fd = -1;
      }
    }
    if (waiting.connection.fd >= 0) {
      ::close(waiting.connection.fd);
      return;
    }
    wake();
  }

  static void linger(Waiting& w) {
    ::shutdown(w.connection.fd, SHUT_WR);
    w.phase = Phase::kLinger;
    w.deadline = Clock::now() + kLingerTime;
    w.discard_left = kLingerBytes;
    w.connection.pending.clear();
  }

  void refuse(Waiting& w, int status) {
    const std::string answer = refusal(status);
    // Best effort: a fresh send buffer takes an answer this small at once.
    [[maybe_unused]] ssize_t n = ::send(w.connection.fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    linger(w);
  }

  // Checks the pending bytes of a connection at the gate: returns true when
  // its head is complete (the connection then goes to a request thread).
  bool head_ready(Waiting& w) {
    if (w.phase == Phase::kLinger || w.connection.pending.empty()) return false;
    if (w.phase == Phase::kIdle) {
      w.phase = Phase::kHead;
      w.deadline = Clock::now() + options.header_timeout;
    }
    int status = 0;
    const size_t end = w.scanner.feed(w.connection.pending, options.max_head_bytes, options.max_line_bytes, status);
    if (status != 0) refuse(w, status);
    return end > 0;
  }

  // Reads what arrived; returns false when the connection is to be closed.
  bool take_input(Waiting& w) {
    char buffer[kReadChunk];
    size_t want = sizeof buffer;
    if (w.phase != Phase::kLinger) {
      // One byte past the cap is enough to know a head is over it.
      const size_t room = options.max_head_bytes + 1 > w.connection.pending.size()
                              ? options.max_head_bytes + 1 - w.connection.pending.size()
                              : 1;
      want = std::min(want, room);
    } else {
      want = std::min(want, w.discard_left);
    }
    const ssize_t n = ::recv(w.connection.fd, buffer, want, MSG_DONTWAIT);
    if (n == 0) return false;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    if (w.phase == Phase::kLinger) {
      w.discard_left -= static_cast<size_t>(n);
      return w.discard_left > 0;
    }
    w.connection.pending.append(buffer, static_cast<size_t>(n));
    return true;
  }

  void dispatch(Waiting&& w) {
    pool->enqueue([this, connection = std::move(w.connection)]() mutable { run(connection); });
  }

  // Whether a connection's next head can be taken at once, without the gate
  // thread: it is complete in what was read, or in what reads without
  // waiting bring (a request that came along with its connection, or right
  // behind the previous one). Otherwise `w` goes to the gate as it is.
  bool head_at_hand(Waiting& w) {
    for (;;) {
      if (head_ready(w)) return true;
      if (w.phase == Phase::kLinger) return false;
      // Each read adds bytes, and head_ready refuses a head over the cap.
      const size_t before = w.connection.pending.size();
      if (!take_input(w) || w.connection.pending.size() == before) return false;
    }
  }

  // A new connection, on a request thread: a client usually sends its
  // request right after connecting, so it is waited for briefly here (which
  // saves waking the gate thread); otherwise the gate takes the connection.
  void first_head(Waiting w) {
    pollfd p{w.connection.fd, POLLIN, 0};
    if (::poll(&p, 1, kFirstHeadWait) > 0 && head_at_hand(w)) {
      run(w.connection);
    } else {
      hand_in(std::move(w));
    }
  }

  void run(GateConnection& connection) {
    Waiting w;
    w.connection = std::move(connection);
    for (;;) {
      AfterRequest after = AfterRequest::kClose;
      try {
        after = serve(w.connection);
      } catch (...) {
        after = AfterRequest::kClose;
      }
      ++w.connection.served;
      if (after == AfterRequest::kClose) {
        ::close(w.connection.fd);
        return;
      }
      w.scanner = HeadScanner{};
      if (after == AfterRequest::kDiscard) {
        linger(w);
        break;
      }
      w.phase = Phase::kIdle;
      w.deadline = Clock::now() + options.keep_alive_timeout;
      if (!head_at_hand(w)) break;
    }
    hand_in(std::move(w));
  }

  void loop() {
    std::vector<Waiting> waiting;
    std::vector<pollfd> polled;
    for (;;) {
      std::vector<Waiting> arrived;
      bool stop = false;
      {
        std::lock_guard<std::mutex> guard(mutex);
        arrived.swap(incoming);
        stop = stopping;
      }
      for (Waiting& w : arrived) {
        if (head_ready(w)) {
          dispatch(std::move(w));
        } else {
          waiting.push_back(std::move(w));
        }
      }
      if (stop) break;

      // A head that arrived whole is served even when this thread comes to
      // it late: only what the client has not sent misses the deadline.
      const auto now = Clock::now();
      auto next = Clock::time_point::max();
      std::erase_if(waiting, [&](Waiting& w) {
        if (now < w.deadline) {
          next = std::min(next, w.deadline);
          return false;
        }
        if (w.phase == Phase::kHead && head_at_hand(w)) {
          dispatch(std::move(w));
        } else {
          ::close(w.connection.fd);
        }
        return true;
      });
      next = std::min(next, call_watches(now));
      polled.assign(1, pollfd{wake_fd, POLLIN, 0});
      for (const Waiting& w : waiting) polled.push_back(pollfd{w.connection.fd, POLLIN | POLLRDHUP, 0});
      // Watched connections: only their end is of interest (bytes of a next
      // request may be waiting; they stay for the request thread).
      std::vector<uint64_t> watched;
      {
        std::lock_guard<std::mutex> guard(watch_mutex);
        for (const auto& [id, w] : watches) {
          if (w.left) continue;
          watched.push_back(id);
          polled.push_back(pollfd{w.fd, POLLRDHUP, 0});
        }
      }
      int timeout = -1;
      if (next != Clock::time_point::max()) {
        timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(next - now).count());
      }
      if (::poll(polled.data(), polled.size(), timeout) < 0 && errno != EINTR) continue;
      if (polled[0].revents != 0) {
        uint64_t count = 0;
        [[maybe_unused]] ssize_t n = ::read(wake_fd, &count, sizeof count);
      }
      const size_t watched_at = 1 + waiting.size();
      for (size_t i = 0; i < watched.size(); ++i) {
        if (polled[watched_at + i].revents == 0) continue;
        std::lock_guard<std::mutex> guard(watch_mutex);
        auto it = watches.find(watched[i]);
        if (it == watches.end()) continue;
        it->second.left = true;
        it->second.next_call = Clock::now();
      }
      call_watches(Clock::now());
      // `waiting` lines up with polled[1..]; entries leave it only below.
      std::vector<Waiting> kept;
      kept.reserve(waiting.size());
      for (size_t i = 0; i < waiting.size(); ++i) {
        Waiting& w = waiting[i];
        if (polled[i + 1].revents == 0) {
          kept.push_back(std::move(w));
          continue;
        }
        if (!take_input(w)) {
          ::close(w.connection.fd);
          continue;
        }
        if (head_ready(w)) {
          dispatch(std::move(w));
        } else {
          kept.push_back(std::move(w));
        }
      }
      waiting.swap(kept);
    }
    for (Waiting& w : waiting) ::close(w.connection.fd);
  }
};

ConnectionGate::ConnectionGate(GateOptions options, Serve serve) : state_(std::make_unique<State>()) {
  state_->options = options;
  state_->serve = std::move(serve);
  state_->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state_->wake_fd < 0) throw IoError("Cannot create the connection gate's event descriptor");
  state_->pool = std::make_unique<httplib::ThreadPool>(std::max<size_t>(options.threads, 1));
  state_->thread = std::thread([state = state_.get()] { state->loop(); });
}

ConnectionGate::~ConnectionGate() {
  shutdown();
  ::close(state_->wake_fd);
}

void ConnectionGate::admit(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  Waiting w;
  w.connection.fd = fd;
  w.phase = Phase::kHead;
  w.deadline = Clock::now() + state_->options.header_timeout;
  state_->pool->enqueue([state = state_.get(), w = std::move(w)]() mutable { state->first_head(std::move(w)); });
}

uint64_t ConnectionGate::watch(int fd, std::function<void()> on_leave) {
  uint64_t id = 0;
  {
    std::lock_guard<std::mutex> guard(state_->watch_mutex);
    id = state_->next_watch++;
    state_->watches[id] = Watch{.fd = fd, .on_leave = std::move(on_leave), .left = false, .next_call = {}};
  }
  state_->wake();
  return id;
}

void ConnectionGate::unwatch(uint64_t id) {
  std::lock_guard<std::mutex> guard(state_->watch_mutex);
  state_->watches.erase(id);
}

void ConnectionGate::shutdown() {
  if (state_->stopped) return;
  state_->stopped = true;
  {
    std::lock_guard<std::mutex> guard(state_->mutex);
    state_->stopping = true;
  }
  state_->wake();
  state_->thread.join();
  // Requests in progress finish; their connections are closed after them.
  state_->pool->shutdown();
  std::lock_guard<std::mutex> guard(state_->mutex);
  for (Waiting& w : state_->incoming) ::close(w.connection.fd);
  state_->incoming.clear();
}

size_t find_head_end(const std::string& bytes, size_t max_head_bytes, size_t max_line_bytes, int& status) {
  HeadScanner scanner;
  return scanner.feed(bytes, max_head_bytes, max_line_bytes, status);
}


}  // namespace tavllm::app
