// The front end's connection handling: request heads are read by one gate
// thread, request threads serve only complete heads.
//
// Every connection, new or kept alive, waits at the gate until the request
// line and headers have arrived whole (a new connection's request thread
// first waits 2 ms for them, as clients send at once after connecting; a
// head already there is served without the gate). A connection whose head is not
// complete within `header_timeout` of its first byte (of its accept, for a
// new connection) is closed; a kept-alive connection idle for
// `keep_alive_timeout` is closed quietly. A head larger than the caps gets its
// status (414 for a request line over `max_line_bytes`, 431 for a header line
// over it or a head over `max_head_bytes`) and the connection is closed. So a
// client that trickles its headers, or keeps a connection idle, holds no
// request thread, and no head is held in memory beyond the caps.
//
// A complete head goes to a request thread, which serves that one request
// through `Serve` and hands the connection back (or has it closed). Bytes
// read past a request stay with the connection for the next one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tavllm::app {

struct GateOptions {
  std::chrono::milliseconds header_timeout{5000};
  std::chrono::milliseconds keep_alive_timeout{5000};
  size_t max_head_bytes = 32u << 10;  // request line and headers together
  size_t max_line_bytes = 8192;       // each line, its line break included
  size_t threads = 64;                // request threads
};

// A connection between requests: its socket and the bytes read from it that
// no request has consumed yet.
struct GateConnection {
  int fd = -1;
  std::string pending;
  size_t served = 0;  // requests answered on it so far
};

// How a request thread ends a request.
enum class AfterRequest {
  kKeep,     // wait for the connection's next request
  kClose,    // close: the exchange ended cleanly
  kDiscard,  // close after discarding what the client still sends for a
             // while, so that it reads the answer instead of a reset
};

class ConnectionGate {
 public:
  // Serves the request whose head is complete at the start of
  // `connection.pending`; leaves in `pending` the bytes read past it.
  using Serve = std::function<AfterRequest(GateConnection& connection)>;

  ConnectionGate(GateOptions options, Serve serve);
  ~ConnectionGate();
  ConnectionGate(const ConnectionGate&) = delete;
  ConnectionGate& operator=(const ConnectionGate&) = delete;

  // Takes a newly accepted socket (and its closing). Any thread.
  void admit(int fd);
  // Watches a connection whose request is in progress (from its request
  // thread): once its client closes or resets it, the gate thread calls
  // `on_leave`, and again every 100 ms until unwatch(). Returns the watch's
  // id.
  uint64_t watch(int fd, std::function<void()> on_leave);
  // Ends a watch; `on_leave` is not running and is not called again once
  // this returns.
  void unwatch(uint64_t id);

  // Closes the connections at the gate, lets the requests in progress finish
  // (their connections are closed after them) and joins every thread.
  void shutdown();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Where the end of the request head is in `bytes` (the offset just past its
// blank line), or 0 while it is incomplete; sets `status` to 414 or 431 for a
// head over the caps (and returns 0). Lines end with LF; the head ends with a
// line that is CRLF alone.
size_t find_head_end(const std::string& bytes, size_t max_head_bytes, size_t max_line_bytes, int& status);

}  // namespace tavllm::app
