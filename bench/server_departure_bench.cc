// How soon a model is free again once the client of a generation leaves:
// the time from closing the client's socket to the runtime's generation lock
// being free, for clients that leave 100 ms, 500 ms, 1.5 s and 2 s after
// sending a request, streamed or whole. On the llama.cpp runtime with the cycling test
// model (which fills a 32k context unless stopped, and streams nothing of its
// own, so the server is silent towards the client), and on the NPU runtime
// with a paced SDK (a long generation of pieces spaced by 1 ms, honouring
// breaks), so that the generation is still running when the client leaves.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/http_client.h"
#include "core/json.h"
#include "server/chat_service.h"
#include "server/http_server.h"
#include "server/model_host.h"
#include "support/temp_dir.h"
#include "paced_sdk.h"
#include "tav_npu_bind/sdk_dispatch.h"

namespace {

using namespace tavllm;
using Clock = std::chrono::steady_clock;

// A long generation (10,000 pieces spaced by 1 ms), still running when a
// client leaves.
constexpr bench::Pacing kPacing{.tokens = 10000, .token_time = std::chrono::milliseconds(1), .spin = false};

// A serving stack for one model directory on an ephemeral loopback port.
struct Stack {
  explicit Stack(const std::filesystem::path& model_dir)
      : host({model_dir}, app::default_runtime_factory()), service(host, nullptr),
        server(service, app::ServerOptions{.port = 0}) {
    port = server.bind();
    serving = std::thread([this] { server.serve(); });
    while (!server.running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Stack() {
    server.stop();
    serving.join();
  }
  std::mutex& model_lock() { return host.models().front().runtime->lock; }

  app::ModelHost host;
  app::ChatService service;
  app::HttpServer server;
  int port = 0;
  std::thread serving;
};

// A client that sends `body` as a chat request, waits `stay`, then closes its
// socket; returns the time from the close to the model's lock being free.
std::chrono::nanoseconds leave_after(Stack& stack, const std::string& body, std::chrono::milliseconds stay) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(stack.port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
  const std::string request = "POST /v1/chat/completions HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n"
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) std::abort();
  std::this_thread::sleep_for(stay);
  // The generation must hold the model now, or there is nothing to measure.
  if (stack.model_lock().try_lock()) {
    stack.model_lock().unlock();
    std::abort();
  }
  const auto left = Clock::now();
  ::close(fd);
  while (!stack.model_lock().try_lock()) std::this_thread::sleep_for(std::chrono::microseconds(50));
  const auto free = Clock::now();
  stack.model_lock().unlock();
  return free - left;
}

void departures(benchmark::State& state, Stack& stack, const std::string& model, bool streamed) {
  const std::string body = R"({"model": ")" + model + R"(", "messages": [{"role": "user", "content": "Hi"}])" +
                           (streamed ? R"(, "stream": true})" : "}");
  double longest = 0;
  for (auto _ : state) {
    const double took = std::chrono::duration<double>(leave_after(stack, body, std::chrono::milliseconds(state.range(0)))).count();
    state.SetIterationTime(took);
    longest = std::max(longest, took);
  }
  state.counters["max_ms"] = longest * 1000;
}

Stack& gguf_stack() {
  static testing::TempDir dir("departure_bench");
  static std::unique_ptr<Stack> stack = [] {
    Json settings = Json::object();
    settings["id"] = "cycle";
    settings["backend"] = "llama.cpp";
    settings["weights"] = std::string(TAVLLM_TEST_MODELS_DIR) + "/cycle.gguf";
    settings["context_size"] = 32768;
    settings["threads"] = 1;
    settings["temperature"] = 0.0;
    std::ofstream(dir / "model.json") << dump_json(settings);
    auto made = std::make_unique<Stack>(dir.path());
    // The model is loaded by the first request, before anything is timed.
    http::Request warm;
    warm.method = "POST";
    warm.url = "http://127.0.0.1:" + std::to_string(made->port) + "/v1/chat/completions";
    warm.body = R"({"messages": [{"role": "user", "content": "Hi"}], "max_tokens": 1})";
    if (http::fetch(warm).status != 200) std::abort();
    return made;
  }();
  return *stack;
}

const std::filesystem::path kNpuModelDir = std::filesystem::path(TAVLLM_SOURCE_DIR) / "examples" / "mock-npu";

void BM_GgufStreamLeft(benchmark::State& state) { departures(state, gguf_stack(), "cycle", true); }
void BM_GgufWholeLeft(benchmark::State& state) { departures(state, gguf_stack(), "cycle", false); }

void BM_NpuStreamLeft(benchmark::State& state) {
  const npu_bind::SdkTable table = bench::paced_table(kPacing);
  npu_bind::SdkTableOverride override_sdk(table);
  Stack stack(kNpuModelDir);
  departures(state, stack, "mock-npu", true);
}
void BM_NpuWholeLeft(benchmark::State& state) {
  const npu_bind::SdkTable table = bench::paced_table(kPacing);
  npu_bind::SdkTableOverride override_sdk(table);
  Stack stack(kNpuModelDir);
  departures(state, stack, "mock-npu", false);
}

#define DEPARTURES(name) \
  BENCHMARK(name)->Arg(100)->Arg(500)->Arg(1500)->Arg(2000)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond)
DEPARTURES(BM_GgufStreamLeft);
DEPARTURES(BM_GgufWholeLeft);
DEPARTURES(BM_NpuStreamLeft);
DEPARTURES(BM_NpuWholeLeft);

}  // namespace
