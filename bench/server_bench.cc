// The HTTP front end on the NPU runtime over the SDK mock: requests per
// second and latency percentiles for 1, 8 and 32 concurrent clients with
// short answers (through the library HTTP client, and through a plain
// socket client on kept-alive connections against a fresh connection per
// request, side by side), the server's CPU time per chunk of a chunked
// upload, and streamed tokens per second through HTTP against run()
// called directly on the same runtime, with a paced SDK (a fixed time per
// token, as a device would take) so that the generation, not the mock's
// instant answer, sets the pace.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/http_client.h"
#include "core/json.h"
#include "core/stream.h"
#include "cpu_clock.h"
#include "paced_sdk.h"
#include "server/chat_service.h"
#include "server/http_server.h"
#include "server/model_host.h"
#include "tav_npu_bind/sdk_dispatch.h"

namespace {

using namespace tavllm;
using Clock = std::chrono::steady_clock;

const std::filesystem::path kModelDir = std::filesystem::path(TAVLLM_SOURCE_DIR) / "examples" / "mock-npu";

// A serving stack on an ephemeral loopback port.
struct Stack {
  app::ModelHost host{{kModelDir}, app::default_runtime_factory()};
  app::ChatService service{host, nullptr};
  app::HttpServer server{service, app::ServerOptions{.port = 0}};
  int port = server.bind();
  std::thread serving{[this] { server.serve(); }};

  Stack() {
    while (!server.running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Stack() {
    server.stop();
    serving.join();
  }
  http::Response post(const std::string& body) const {
    http::Request request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = body;
    return http::fetch(request);
  }
};

constexpr const char* kShortRequest = R"({"messages": [{"role": "user", "content": "Hello"}], "max_tokens": 4})";

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(p * values.size()))];
}

void BM_ServerShortAnswers(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  constexpr int kPerClient = 50;
  Stack stack;
  std::vector<double> latencies_ms;
  int64_t requests = 0;
  for (auto _ : state) {
    std::mutex mutex;
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&] {
        std::vector<double> mine;
        for (int i = 0; i < kPerClient; ++i) {
          const auto t0 = Clock::now();
          if (stack.post(kShortRequest).status != 200) std::abort();
          mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
        std::lock_guard<std::mutex> guard(mutex);
        latencies_ms.insert(latencies_ms.end(), mine.begin(), mine.end());
      });
    }
    for (auto& t : threads) t.join();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    requests += static_cast<int64_t>(clients) * kPerClient;
  }
  state.SetItemsProcessed(requests);
  state.counters["p50_ms"] = percentile(latencies_ms, 0.50);
  state.counters["p99_ms"] = percentile(latencies_ms, 0.99);
}
BENCHMARK(BM_ServerShortAnswers)->Arg(1)->Arg(8)->Arg(32)->UseManualTime()->Unit(benchmark::kMillisecond);

// A plain HTTP/1.1 client on one socket, as pooling clients use one.
class SocketClient {
 public:
  explicit SocketClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
  }
  ~SocketClient() { ::close(fd_); }

  // Sends `request` and reads its answer; aborts unless it is a 200.
  // Returns false when the server closes the connection after it.
  bool exchange(const std::string& request) {
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) std::abort();
    buffer_.clear();
    size_t head = std::string::npos;
    size_t length = 0;
    char bytes[16384];
    for (;;) {
      if (head == std::string::npos && (head = buffer_.find("\r\n\r\n")) != std::string::npos) {
        head += 4;
        const size_t at = buffer_.find("Content-Length: ");
        if (at == std::string::npos || buffer_.compare(9, 3, "200") != 0) std::abort();
        length = std::stoul(buffer_.substr(at + 16));
      }
      if (head != std::string::npos && buffer_.size() >= head + length) {
        const size_t close = buffer_.find("Connection: close\r\n");
        return close == std::string::npos || close > head;
      }
      const ssize_t n = ::recv(fd_, bytes, sizeof bytes, 0);
      if (n <= 0) std::abort();
      buffer_.append(bytes, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  std::string buffer_;
};

std::string short_request_bytes() {
  const std::string body = kShortRequest;
  return "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// `clients` threads, each sending kPerClient `request`s over one kept-alive
// connection (kept_alive) or over a new connection each.
void socket_clients(benchmark::State& state, bool kept_alive, const std::string& request = short_request_bytes()) {
  const int clients = static_cast<int>(state.range(0));
  constexpr int kPerClient = 200;
  Stack stack;
  std::vector<double> latencies_ms;
  int64_t requests = 0;
  for (auto _ : state) {
    std::mutex mutex;
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&] {
        std::vector<double> mine;
        std::unique_ptr<SocketClient> client;
        for (int i = 0; i < kPerClient; ++i) {
          const auto t0 = Clock::now();
          if (!kept_alive || !client) client = std::make_unique<SocketClient>(stack.port);
          if (!client->exchange(request)) client.reset();
          mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
        std::lock_guard<std::mutex> guard(mutex);
        latencies_ms.insert(latencies_ms.end(), mine.begin(), mine.end());
      });
    }
    for (auto& t : threads) t.join();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    requests += static_cast<int64_t>(clients) * kPerClient;
  }
  state.SetItemsProcessed(requests);
  state.counters["p50_ms"] = percentile(latencies_ms, 0.50);
  state.counters["p99_ms"] = percentile(latencies_ms, 0.99);
}

void BM_ServerKeptAliveConnections(benchmark::State& state) { socket_clients(state, true); }
BENCHMARK(BM_ServerKeptAliveConnections)->Arg(1)->Arg(8)->Arg(32)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ServerFreshConnections(benchmark::State& state) { socket_clients(state, false); }
BENCHMARK(BM_ServerFreshConnections)->Arg(1)->Arg(8)->Arg(32)->UseManualTime()->Unit(benchmark::kMillisecond);

// The front end alone: a request without a body and without the model.
void BM_ServerKeptAliveHealth(benchmark::State& state) {
  socket_clients(state, true, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}
BENCHMARK(BM_ServerKeptAliveHealth)->Arg(1)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond);

// A chat body of 256 KiB (a long "user") uploaded in chunks of `range(0)` bytes on a kept-alive
// connection: the server's CPU time per chunk (the process's CPU time less
// the client thread's), which the reader's work per chunk sets.
void BM_ServerChunkedUpload(benchmark::State& state) {
  const size_t chunk_bytes = static_cast<size_t>(state.range(0));
  const std::string body =
      R"({"messages": [{"role": "user", "content": "Hello"}], "max_tokens": 4, "user": ")" + std::string(256u << 10, 'u') +
      "\"}";
  std::string request =
      "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  char size_line[32];
  for (size_t at = 0; at < body.size(); at += chunk_bytes) {
    const size_t n = std::min(chunk_bytes, body.size() - at);
    request += std::string(size_line, static_cast<size_t>(std::snprintf(size_line, sizeof size_line, "%zx\r\n", n)));
    request.append(body, at, n);
    request += "\r\n";
  }
  request += "0\r\n\r\n";
  const int64_t chunks = static_cast<int64_t>((body.size() + chunk_bytes - 1) / chunk_bytes);
  Stack stack;
  std::unique_ptr<SocketClient> client;
  double server_cpu = 0;
  int64_t uploads = 0;
  for (auto _ : state) {
    const double process0 = bench::cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    const double thread0 = bench::cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    if (!client) client = std::make_unique<SocketClient>(stack.port);
    if (!client->exchange(request)) client.reset();  // the server closes a connection after 1,000 requests
    server_cpu += (bench::cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - process0) - (bench::cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - thread0);
    ++uploads;
  }
  state.counters["server_ns_per_chunk"] = 1e9 * server_cpu / static_cast<double>(uploads * chunks);
  state.counters["server_ms_per_upload"] = 1e3 * server_cpu / static_cast<double>(uploads);
}
BENCHMARK(BM_ServerChunkedUpload)->Arg(1)->Arg(4)->Arg(16)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

// Pieces spaced by 250 µs, 128 to a generation.
constexpr bench::Pacing kPacing{.tokens = 128, .token_time = std::chrono::microseconds(250), .spin = true};

void BM_StreamedTokensDirect(benchmark::State& state) {
  const npu_bind::SdkTable table = bench::paced_table(kPacing);
  npu_bind::SdkTableOverride override_sdk(table);
  app::ModelHost host({kModelDir}, app::default_runtime_factory());
  engine::BaseModelRuntime& runtime = *host.models().front().runtime;
  int64_t tokens = 0;
  for (auto _ : state) {
    StreamQueue queue;
    std::vector<ChatMessage> messages = {ChatMessage{.role = "user", .content = std::string("Hello")}};
    std::thread consumer;
    std::atomic<bool> done{false};
    int64_t seen = 0;
    consumer = std::thread([&] {
      while (!done || !queue.empty()) {
        if (auto item = queue.get(std::chrono::milliseconds(5)); item && item->kind == "token") ++seen;
      }
    });
    engine::RunOptions options;
    options.stream_queue = &queue;
    runtime.run(messages, std::nullopt, options);
    done = true;
    consumer.join();
    tokens += seen;
  }
  state.counters["tokens_per_second"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StreamedTokensDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StreamedTokensHttp(benchmark::State& state) {
  const npu_bind::SdkTable table = bench::paced_table(kPacing);
  npu_bind::SdkTableOverride override_sdk(table);
  Stack stack;
  int64_t tokens = 0;
  for (auto _ : state) {
    http::Response res = stack.post(R"({"messages": [{"role": "user", "content": "Hello"}], "stream": true})");
    size_t at = 0;
    int64_t seen = 0;
    while ((at = res.body.find("\"content\": \" tok\"", at)) != std::string::npos) {
      ++seen;
      ++at;
    }
    tokens += seen;
  }
  state.counters["tokens_per_second"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StreamedTokensHttp)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
