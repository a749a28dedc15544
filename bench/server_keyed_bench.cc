// Requests whose keys a client chose to share one value of libstdc++'s
// unkeyed std::hash (support/aimed_keys.h: 16 printable bytes each), beside
// the same requests with ordinary keys of the same length, through the HTTP
// front end on the NPU runtime over the SDK mock (a copy of
// examples/mock-npu with a context of 1,048,576 tokens), a fresh server per
// row: the server's CPU time (the process's less the client thread's), the
// status, and whether a chat to the same model is answered after it. Rows:
//   metadata_N      a "metadata" object of N keys (read whole, then 400)
//   stop_N          a "stop" list of N texts (1,024: the bound, 200; more: 400)
//   tool_call_ids_N N tool calls and their results, with a User-Agent (200)
// whole and streamed; and health_during_64_bodies: 64 clients each send a
// body whose "metadata" holds 30,000 keys, all at once, while /health is
// asked every 20 ms: the slowest /health answer (wall time) and the server's
// CPU for the 64 bodies. Run with --benchmark_filter to pick rows.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/http_client.h"
#include "core/json.h"
#include "cpu_clock.h"
#include "server/chat_service.h"
#include "server/http_server.h"
#include "server/model_host.h"
#include "support/aimed_keys.h"
#include "support/temp_dir.h"

namespace {

using namespace tavllm;
using Clock = std::chrono::steady_clock;

const std::filesystem::path kModelDir = std::filesystem::path(TAVLLM_SOURCE_DIR) / "examples" / "mock-npu";

// The mock model with a context that admits every row's messages.
const std::filesystem::path& model_dir() {
  static testing::TempDir dir("tavllm_server_keyed_bench");
  static const bool written = [] {
    std::filesystem::copy(kModelDir, dir.path(), std::filesystem::copy_options::recursive);
    Json config = parse_json([] {
      std::ifstream in(kModelDir / "model.json");
      return std::string(std::istreambuf_iterator<char>(in), {});
    }());
    config["context_size"] = 1'048'576;
    std::ofstream(dir / "model.json") << dump_json(config);
    return true;
  }();
  (void)written;
  return dir.path();
}

struct Stack {
  app::ModelHost host{{model_dir()}, app::default_runtime_factory()};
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
  std::string url(const char* path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  http::Response post(const std::string& body, const std::string& user_agent = "") const {
    http::Request request;
    request.method = "POST";
    request.url = url("/v1/chat/completions");
    request.headers = {{"Content-Type", "application/json"}};
    if (!user_agent.empty()) request.headers.emplace_back("User-Agent", user_agent);
    request.body = body;
    return http::fetch(request);
  }
};

const std::vector<std::string>& keys(size_t n, bool chosen) {
  static std::vector<std::string> cache[2];
  std::vector<std::string>& k = cache[chosen];
  if (k.size() < n) {
    k = chosen ? testing::keys_of_one_std_hash(n, testing::KeyAlphabet::kPrintable)
               : testing::ordinary_keys(n, testing::KeyAlphabet::kPrintable);
  }
  return k;
}

std::string quoted(const std::string& text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

constexpr const char* kHello = R"({"role": "user", "content": "Hello"})";

std::string metadata_body(size_t n, bool chosen) {
  const std::vector<std::string>& k = keys(n, chosen);
  std::string body = std::string(R"({"messages": [)") + kHello + R"(], "max_tokens": 4, "metadata": {)";
  for (size_t i = 0; i < n; ++i) body += (i ? ", " : "") + quoted(k[i]) + ": 0";
  return body + "}}";
}

std::string stop_body(size_t n, bool chosen, bool stream) {
  const std::vector<std::string>& k = keys(n, chosen);
  std::string body = std::string(R"({"messages": [)") + kHello + R"(], "max_tokens": 4, "stop": [)";
  for (size_t i = 0; i < n; ++i) body += (i ? ", " : "") + quoted(k[i]);
  return body + "]" + (stream ? R"(, "stream": true)" : "") + "}";
}

std::string tool_ids_body(size_t n, bool chosen, bool stream) {
  const std::vector<std::string>& k = keys(n, chosen);
  std::string calls, results;
  for (size_t i = 0; i < n; ++i) {
    calls += std::string(i ? ", " : "") + R"({"id": )" + quoted(k[i]) +
             R"(, "type": "function", "function": {"name": "f", "arguments": "{}"}})";
    results += R"(, {"role": "tool", "tool_call_id": )" + quoted(k[i]) + R"(, "content": "x"})";
  }
  return std::string(R"({"messages": [)") + kHello + R"(, {"role": "assistant", "tool_calls": [)" + calls + "]}" +
         results + R"(], "max_tokens": 4)" + (stream ? R"(, "stream": true)" : "") + "}";
}

struct Row {
  const char* name;
  std::string (*body)(size_t n, bool chosen, bool stream);
  size_t n;
};

void BM_KeyedRequest(benchmark::State& state, Row row, bool chosen, bool stream) {
  const std::string body = row.body(row.n, chosen, stream);
  for (auto _ : state) {
    Stack stack;
    const double process0 = bench::cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    const double thread0 = bench::cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    const http::Response res = stack.post(body, "KeyedBench/1.0");
    const double server_cpu = (bench::cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - process0) -
                              (bench::cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - thread0);
    state.counters["server_cpu_s"] = server_cpu;
    state.counters["status"] = res.status;
    state.counters["next_chat_status"] =
        stack.post(std::string(R"({"messages": [)") + kHello + R"(], "max_tokens": 4})").status;
  }
  state.counters["body_MB"] = static_cast<double>(body.size()) / 1e6;
}

std::string metadata_row(size_t n, bool chosen, bool) { return metadata_body(n, chosen); }

const bool kRegistered = [] {
  const Row rows[] = {
      {"metadata_100000", metadata_row, 100'000},
      {"metadata_200000", metadata_row, 200'000},
      {"metadata_1000000", metadata_row, 1'000'000},
      {"stop_1024", stop_body, 1024},
      {"stop_100000", stop_body, 100'000},
      {"tool_call_ids_100000", tool_ids_body, 100'000},
  };
  for (const Row& row : rows) {
    for (const bool stream : {false, true}) {
      if (stream && row.body == metadata_row) continue;
      for (const bool chosen : {false, true}) {
        const std::string name = std::string(row.name) + (stream ? "/streamed" : "/whole") +
                                 (chosen ? "/chosen" : "/ordinary");
        benchmark::RegisterBenchmark(name.c_str(), BM_KeyedRequest, row, chosen, stream)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
      }
    }
  }
  return true;
}();

// 64 bodies of 30,000 keys at once, /health asked every 20 ms meanwhile.
void BM_HealthDuring64Bodies(benchmark::State& state) {
  const bool chosen = state.range(0) != 0;
  const std::string body = metadata_body(30'000, chosen);
  for (auto _ : state) {
    Stack stack;
    std::atomic<int> done{0};
    std::atomic<int> refused{0};
    const double process0 = bench::cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    const auto start = Clock::now();
    std::vector<std::thread> clients;
    for (int i = 0; i < 64; ++i) {
      clients.emplace_back([&] {
        if (stack.post(body).status != 400) ++refused;
        ++done;
      });
    }
    double slowest_health = 0;
    int health_failures = 0;
    while (done < 64) {
      const auto asked = Clock::now();
      if (http::get(stack.url("/health")).status != 200) ++health_failures;
      slowest_health = std::max(slowest_health, std::chrono::duration<double>(Clock::now() - asked).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    for (std::thread& t : clients) t.join();
    state.counters["process_cpu_s"] = bench::cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - process0;
    state.counters["slowest_health_s"] = slowest_health;
    state.counters["health_failures"] = health_failures;
    state.counters["bodies_not_400"] = refused.load();
    state.counters["all_answered_s"] = wall;
  }
}
BENCHMARK(BM_HealthDuring64Bodies)->ArgName("chosen")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
