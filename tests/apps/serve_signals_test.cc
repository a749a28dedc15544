// `tavllm serve` as a process: how it ends on SIGINT and SIGTERM.
#include <gtest/gtest.h>

#ifdef TAVLLM_PROGRAM

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

extern char** environ;

namespace {

using namespace std::chrono_literals;

const std::string kModelDir =
    (std::filesystem::path(TAVLLM_TEST_DATA_DIR) / ".." / ".." / "examples" / "mock-npu").string();

// The serve process with its standard output on a pipe.
class ServeProcess {
 public:
  ServeProcess() {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    const char* argv[] = {TAVLLM_PROGRAM, "serve", "--model", kModelDir.c_str(), "--port", "0", nullptr};
    EXPECT_EQ(posix_spawn(&pid_, TAVLLM_PROGRAM, &actions, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    out_ = fds[0];
  }
  ~ServeProcess() {
    if (pid_ > 0 && !exit_status(0ms)) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
  }

  // The port from the "serving ... on http://127.0.0.1:PORT" line; 0 when
  // the process printed none.
  int port() {
    std::string text;
    char buffer[256];
    while (text.find('\n') == std::string::npos) {
      const ssize_t n = read(out_, buffer, sizeof buffer);
      if (n <= 0) return 0;
      text.append(buffer, static_cast<size_t>(n));
    }
    const size_t at = text.find("127.0.0.1:");
    return at == std::string::npos ? 0 : std::stoi(text.substr(at + 10));
  }

  // Signals the process while it runs. Never with a pid of -1 or 0, which
  // would reach every process of this user or this process group.
  void signal(int number) const {
    ASSERT_GT(pid_, 0) << "the process has ended";
    kill(pid_, number);
  }

  // The exit status once the process has ended within `wait`.
  std::optional<int> exit_status(std::chrono::milliseconds wait) {
    if (pid_ <= 0) return status_;  // reaped already (waitpid(-1) would take any child)
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  int out_ = -1;
};

// A client of `port` on loopback that takes in little at a time.
int connect_client(int port) {
  const int client = socket(AF_INET, SOCK_STREAM, 0);
  const int small = 64 << 10;
  setsockopt(client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return client;
}

bool send_all(int fd, const std::string& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// What the server sent on `fd` until the connection ended (or was reset).
std::string read_to_end(int fd) {
  std::string bytes;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) bytes.append(buffer, static_cast<size_t>(n));
  return bytes;
}

TEST(ServeSignals, ASecondSignalQuitsWithoutWaitingForARequestInProgress) {
  // A request whose answer (an error naming a 12 MB parameter) is far larger
  // than the sockets' buffers, from a client that does not read it: its
  // request thread is held writing until the client reads or the write
  // timeout passes. Made before the client connects: the server closes a
  // connection that sends nothing within its header deadline (5 s from the
  // accept), and making 12 MB of text can take that long on a loaded machine.
  const std::string body = "{\"" + std::string(12 << 20, 'p') + R"(": 1, "messages": [{"role": "user", "content": "x"}]})";
  const std::string request =
      "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  ServeProcess serve;
  const int port = serve.port();
  ASSERT_GT(port, 0);
  const int client = connect_client(port);
  ASSERT_TRUE(send_all(client, request));
  // Reading and parsing 12 MB and writing as much back took 55 s under
  // ThreadSanitizer with twelve copies of the tests on two busy cores: the
  // bound only keeps a server that never answers from hanging the test.
  pollfd answer_begun{client, POLLIN, 0};
  ASSERT_EQ(poll(&answer_begun, 1, 110000), 1);

  serve.signal(SIGTERM);
  EXPECT_FALSE(serve.exit_status(300ms)) << "the first signal waits for the request in progress";
  serve.signal(SIGINT);
  EXPECT_EQ(serve.exit_status(20s), 130);
  close(client);
}

TEST(ServeSignals, OneSignalEndsAServerWhoseClientsAreIdleOrHalfWayThroughARequest) {
  ServeProcess serve;
  const int port = serve.port();
  ASSERT_GT(port, 0);
  // Requests half sent wait at the gate, holding no request thread.
  const int idle = connect_client(port);
  const int half_head = connect_client(port);
  const int half_body = connect_client(port);
  ASSERT_TRUE(send_all(half_head, "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Le"));
  ASSERT_TRUE(send_all(half_body, "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"mess"));
  serve.signal(SIGINT);
  // The server ends without waiting for them: the half-sent body, whose
  // deadline (30 s) is far beyond what stopping takes on the slowest
  // machine, gets no answer (a server that waited would answer it 408); the
  // bound on the exit only keeps a server that never ends from hanging the
  // test.
  const std::optional<int> status = serve.exit_status(60s);
  EXPECT_EQ(status, 0);
  if (status) {
    EXPECT_EQ(read_to_end(half_body), "");
  }
  for (const int fd : {idle, half_head, half_body}) close(fd);
}

}  // namespace

#endif  // TAVLLM_PROGRAM
