// Requests whose keys a client chose to share one value of libstdc++'s
// unkeyed std::hash (support/std_hash_keys.h: 16 printable bytes each), beside
// the same requests with ordinary keys of the same length, sent to a fresh
// `tavllm serve` per row on the NPU runtime over the SDK mock (a copy of
// examples/mock-npu with a context of 16,777,216 tokens, which admits every
// row's messages): the server process's CPU time for the request, its
// status, and the status of a chat sent after it. Rows:
//   metadata_N      a "metadata" object of N keys (read whole, then 400)
//   stop_N          a "stop" list of N texts (1,024: the bound, 200; more: 400)
//   tool_call_ids_N N tool calls and their results, with a User-Agent (200)
// whole and streamed; and BM_HealthDuring64Bodies: 64 clients each send a
// body whose "metadata" holds 30,000 keys, all at once, while /health is
// asked every 20 ms: the slowest /health answer (wall time), and the server's
// CPU until all 64 are answered.
//
// The program served is this build's; TAVLLM_SERVE_PROGRAM names another
// (an older build, to compare). Keys are made when the first row needs them
// (printable keys of one hash: about 3,000 tries each, some seconds per
// 100,000). Run with --benchmark_filter to pick rows.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/http_client.h"
#include "core/json.h"
#include "support/std_hash_keys.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

using namespace tavllm;
using Clock = std::chrono::steady_clock;

const std::filesystem::path kModelDir = std::filesystem::path(TAVLLM_SOURCE_DIR) / "examples" / "mock-npu";

// The mock model with a context that admits every row's messages.
const std::filesystem::path& model_dir() {
  static testing::TempDir dir("tavllm_server_keyed_bench");
  static const bool written = [] {
    std::filesystem::copy(kModelDir, dir.path(), std::filesystem::copy_options::recursive);
    std::ifstream in(kModelDir / "model.json");
    Json config = parse_json(std::string(std::istreambuf_iterator<char>(in), {}));
    config["context_size"] = 16'777'216;
    std::ofstream(dir / "model.json") << dump_json(config);
    return true;
  }();
  (void)written;
  return dir.path();
}

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

// `tavllm serve` on the mock model, its output dropped; killed when done.
class Server {
 public:
  Server() : port_(free_port()) {
    const char* program = std::getenv("TAVLLM_SERVE_PROGRAM");
    std::vector<std::string> argv = {program ? program : TAVLLM_PROGRAM, "serve", "--model", model_dir().string(),
                                     "--port", std::to_string(port_)};
    std::vector<char*> args;
    for (std::string& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    while (pid_ > 0) {
      try {
        if (http::get(url("/health"), std::chrono::milliseconds(1000)).status == 200) break;
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~Server() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool running() const { return pid_ > 0; }

  // The process's CPU time so far (user and system), in seconds.
  double cpu_seconds() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i >= 14) ticks += std::stol(field);  // utime, stime
    }
    return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

  std::string url(const char* path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  long post(const std::string& body, const std::string& user_agent = "") const {
    http::Request request;
    request.method = "POST";
    request.url = url("/v1/chat/completions");
    request.headers = {{"Content-Type", "application/json"}};
    if (!user_agent.empty()) request.headers.emplace_back("User-Agent", user_agent);
    request.body = body;
    request.timeout = std::chrono::hours(1);  // an unkeyed server may take long
    return http::fetch(request).status;
  }

 private:
  int port_;
  pid_t pid_ = -1;
};

const std::vector<std::string>& keys(size_t n, bool chosen) {
  static std::vector<std::string> cache[2];
  std::vector<std::string>& k = cache[chosen];
  if (k.size() < n) {
    k = chosen ? testing::texts_sharing_std_hash(n, testing::KeyBytes::kPrintable)
               : testing::ordinary_texts(n);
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
    Server server;
    if (!server.running()) {
      state.SkipWithError("the server did not start");
      break;
    }
    const double cpu0 = server.cpu_seconds();
    state.counters["status"] = server.post(body, "KeyedBench/1.0");
    state.counters["server_cpu_s"] = server.cpu_seconds() - cpu0;
    state.counters["next_chat_status"] = server.post(std::string(R"({"messages": [)") + kHello + R"(], "max_tokens": 4})");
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
    Server server;
    std::atomic<int> done{0};
    std::atomic<int> not_400{0};
    const double cpu0 = server.cpu_seconds();
    const auto start = Clock::now();
    std::vector<std::thread> clients;
    for (int i = 0; i < 64; ++i) {
      clients.emplace_back([&] {
        if (server.post(body) != 400) ++not_400;
        ++done;
      });
    }
    double slowest_health = 0;
    int health_failures = 0;
    while (done < 64) {
      const auto asked = Clock::now();
      try {
        if (http::get(server.url("/health"), std::chrono::hours(1)).status != 200) ++health_failures;
      } catch (const std::exception&) {
        ++health_failures;
      }
      slowest_health = std::max(slowest_health, std::chrono::duration<double>(Clock::now() - asked).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    state.counters["all_answered_s"] = std::chrono::duration<double>(Clock::now() - start).count();
    state.counters["server_cpu_s"] = server.cpu_seconds() - cpu0;
    for (std::thread& t : clients) t.join();
    state.counters["slowest_health_s"] = slowest_health;
    state.counters["health_failures"] = health_failures;
    state.counters["bodies_not_400"] = not_400.load();
  }
}
BENCHMARK(BM_HealthDuring64Bodies)->ArgName("chosen")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
