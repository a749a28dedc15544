/*
 * Runs an httplib server on a loopback ephemeral port. The constructor binds, starts the accept
 * loop on a listener thread and waits until it runs, then starts a watchdog that stops the server
 * if max_lifetime passes before the destructor sets closing. The destructor wakes and joins the
 * watchdog first, then stops the server and joins the listener, so stop is not called on a
 * destroyed server.
 */
#include "support/loopback_server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/loopback_httplib.h"

namespace tavllm::testing {

struct LoopbackServer::Impl {
  httplib::Server server;
  int port = -1;
  std::thread listener;
  std::atomic<bool> listener_done{false};
  std::thread watchdog;
  std::mutex mutex;  // guards closing
  std::condition_variable wake;
  bool closing = false;
};

LoopbackServer::LoopbackServer(std::chrono::seconds max_lifetime) : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.port = s.server.bind_to_any_port("127.0.0.1");
  if (s.port < 0) throw std::runtime_error("loopback server: cannot bind 127.0.0.1");
  // The threads capture the heap-allocated Impl, whose address stays fixed for the server's life.
  s.listener = std::thread([&s] {
    s.server.listen_after_bind();
    // Lets the constructor notice an accept loop that ended before it ever reported running.
    s.listener_done = true;
  });
  // The socket already listens (connections queue in the kernel); waiting
  // for the accept loop keeps stop() from racing its start.
  while (!s.server.is_running()) {
    if (s.listener_done) {
      s.listener.join();
      throw std::runtime_error("loopback server: the accept loop ended at once");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  s.watchdog = std::thread([&s, max_lifetime] {
    std::unique_lock<std::mutex> lock(s.mutex);
    // wait_for returns false only on timeout with closing still false; stop then ends
    // listen_after_bind early.
    if (!s.wake.wait_for(lock, max_lifetime, [&s] { return s.closing; })) s.server.stop();
  });
}

LoopbackServer::~LoopbackServer() {
  Impl& s = *impl_;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.closing = true;
  }
  s.wake.notify_all();
  s.watchdog.join();
  s.server.stop();  // waits for handlers still running
  s.listener.join();
}

void LoopbackServer::get(const std::string& path, Handler handler) {
  impl_->server.Get(path, std::move(handler));
}

void LoopbackServer::post(const std::string& path, Handler handler) {
  impl_->server.Post(path, std::move(handler));
}

int LoopbackServer::port() const { return impl_->port; }

std::string LoopbackServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + path;
}

// The zero port in addr makes bind take an ephemeral port, which getsockname reads back; after
// close nothing listens on it.
int closed_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace tavllm::testing
