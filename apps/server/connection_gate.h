// The front end's connections: requests are read whole, head and body, by one
// gate thread; request threads serve only complete requests.
//
// Every connection, new or kept alive, waits at the gate until its request
// has arrived whole, as the RequestReader frames it (a new connection's
// request thread first waits 2 ms, as clients send at once after
// connecting, and so does the thread that answered a kept-alive connection
// while no other request is queued, as a client reusing it sends at once
// after reading the answer; a request already there is served without the
// gate, which saves two hand-overs between threads). Deadlines:
// the head within `header_timeout` of its first byte (of the accept, for a
// new connection) and the body within `body_timeout` of the end of its head,
// else 408 (a new connection that sent nothing is closed quietly); a
// kept-alive connection idle for `keep_alive_timeout` is closed quietly.
// A body counts what is held for it, never the length it declares: its
// buffer's capacity and the connection's pending bytes', which grow as bytes
// arrive and are charged before they grow, until its request is done or the
// connection closes; all bodies together at most `max_bodies_bytes` (a body
// whose growth would pass it gets 503). So a client that trickles a head or
// a body, or keeps a connection idle, holds no request thread, and no more
// memory than the caps; a client takes room only by sending bytes.
//
// A request the reader refuses, or that `screen` refuses on its head (before
// its body is read), is answered by the gate with its status; such a
// refusal is the connection's last answer. The connection then lingers, as
// does one whose request thread ends it with AfterRequest::kDiscard: once
// the answer is written whole (a refusal that the socket does not take at
// once is written by the gate as the client reads), the write side is shut
// (the client sees the end of the answer) and the gate reads and drops
// whatever the client still sends, so that a client that sends its whole
// body before it reads (as most HTTP libraries do) reads its answer rather
// than a reset. The connection is closed once its client ends or resets its
// side, has sent nothing for `linger_timeout`, or `linger_time` after its
// last answer, whichever comes first. A lingering connection holds no
// request thread, no reader, no pending bytes and no budget: less than a
// kilobyte at the gate besides the socket's own kernel buffers, which the
// gate thread drains through its one 16 KiB read buffer. Lingering connections
// are connections at the gate like idle ones: their number is bounded as
// every connection's is, by the descriptors the process may open (the server
// waits to accept while none is free), and each lasts `linger_time` at most.
// shutdown() closes them at once.
//
// A complete request goes to a request thread, which serves it through
// `Serve` and hands the connection back (or has it closed), or parks it
// (AfterRequest::kPark): a parked connection holds no request thread and is
// neither read nor timed out by the gate (its watches still see its client
// leave) until resume() gives it to a request thread again, with the work
// that finishes its request; its body stays charged until then. Request threads
// have a stack of kWorkThreadStackBytes (core/work_thread.h), whatever the
// process's stack limit, as they render chat templates; a request thread
// that cannot be started fails the constructor. Bytes read past a
// request stay with the connection for the next one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "server/request_reader.h"

namespace tavllm::app {

struct GateOptions {
  std::chrono::milliseconds header_timeout{5000};
  std::chrono::milliseconds keep_alive_timeout{5000};
  std::chrono::milliseconds body_timeout{30000};
  // After a connection's last answer: how long a silent client may keep it,
  // and how long it may be kept in all (nginx's lingering_timeout and
  // lingering_time).
  std::chrono::milliseconds linger_timeout{5000};
  std::chrono::milliseconds linger_time{30000};
  RequestLimits limits;
  size_t max_bodies_bytes = 256u << 20;  // held for bodies read or being read, together
  size_t threads = 64;                   // request threads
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
  kClose,    // close at once
  kDiscard,  // the answer was the last: linger at the gate (shut the write
             // side, drop what the client still sends), then close
  kPark,     // not answered yet: the connection waits, unread, for resume()
};

// An answer the gate sends in place of reading a request further.
struct Refusal {
  int status = 400;
  std::string message;  // the error object's message; empty: the status's own
};

// The answer bytes of a refusal: an OpenAI error object, "Connection: close".
std::string refusal_answer(const Refusal& refusal);

class ConnectionGate {
 public:
  // Serves a complete request; `connection.pending` holds the bytes read
  // past it.
  using Serve = std::function<AfterRequest(GateConnection& connection, HttpRequest& request)>;
  // Looks at a head before its body is read (on the gate thread): a refusal
  // is the connection's last answer and its body is dropped unread; nullopt
  // reads the body.
  using Screen = std::function<std::optional<Refusal>(const HttpRequest& head)>;
  // Finishes a parked connection's request on a request thread; what it
  // returns decides as Serve's does (kPark parks it again).
  using Resume = std::function<AfterRequest(GateConnection& connection)>;

  ConnectionGate(GateOptions options, Serve serve, Screen screen);
  ~ConnectionGate();
  ConnectionGate(const ConnectionGate&) = delete;
  ConnectionGate& operator=(const ConnectionGate&) = delete;

  // Takes a newly accepted socket (and its closing). Any thread.
  void admit(int fd);
  // Watches a connection whose request is in progress (from its request
  // thread): once its client closes, half-closes or resets it, the gate
  // thread calls `on_leave` once (unless unwatch() came first). Returns the
  // watch's id.
  uint64_t watch(int fd, std::function<void()> on_leave);
  // Ends a watch; `on_leave` is not running and is not called again once
  // this returns.
  void unwatch(uint64_t id);

  // Hands the connection of `fd`, parked by its Serve, to a request thread,
  // which runs `work` on it: at once when it is parked, else as soon as its
  // Serve returns kPark (so it may be called from inside that Serve, or on
  // any thread before it returns). REQUIRES: the request being served on
  // `fd` is parked or about to be, and is resumed once.
  void resume(int fd, Resume work);

  // Closes the connections at the gate, lets the requests in progress and
  // the parked ones finish (their connections are closed after them; the
  // request threads run until no connection is parked) and joins every
  // thread.
  void shutdown();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tavllm::app
