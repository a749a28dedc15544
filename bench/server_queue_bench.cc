// Requests waiting for busy models: a GGUF model kept busy by a long prompt
// and the NPU runtime kept busy by a long generation of a paced SDK (pieces
// spaced by 1 ms), each with as many requests waiting as it takes (half of
// them streamed, one in ten leaving while it waits) and one more that is
// refused. Meanwhile a probe asks GET /health on a new connection every
// 10 ms and a client chats with a third model (a GGUF) every 50 ms: their
// latencies against those of the idle server, the process's threads and
// resident memory before, with the queues full and after they drained, and
// how many answers came back 200.
//
// Counters: health_{idle,busy}_{p50,p99,max}_ms, third_{idle,busy}_{p50,p99}_ms,
// threads_{idle,full,after}, rss_{idle,full,after}_mib, waiting (per model),
// answered_200, left, refused_503, drain_s. The argument is the GGUF prompt's
// size in KiB (the time it keeps the model busy grows with its square).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/http_client.h"
#include "core/json.h"
#include "paced_sdk.h"
#include "server/chat_service.h"
#include "server/http_server.h"
#include "server/model_host.h"
#include "server/model_queue.h"
#include "support/temp_dir.h"
#include "support/test_gguf.h"
#include "tav_npu_bind/sdk_dispatch.h"

namespace {

using namespace tavllm;
using Clock = std::chrono::steady_clock;

// Each busy model gets exactly as many waiting clients as the queue admits, so the one extra
// request sent per model later must be refused.
constexpr size_t kWaiting = app::ModelQueue::kMaxWaiting;
// The busy NPU generation: long enough to outlast the measurement; its
// client leaving ends it.
constexpr bench::Pacing kPacing{.tokens = 1000000, .token_time = std::chrono::milliseconds(1), .spin = false};

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Sorts a copy and picks index floor(p × n), capped at n − 1; an empty list gives -1. With 10
// values, p = 0.5 picks the sixth smallest, and both 0.99 and 1.0 pick index 9, the largest.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(p * values.size()))];
}

// Counts the entries of /proc/self/task, one per thread. The server runs in this process, so the
// count includes the probe threads and the serving thread.
size_t thread_count() {
  const std::filesystem::directory_iterator tasks("/proc/self/task");
  return static_cast<size_t>(std::distance(begin(tasks), end(tasks)));
}

// VmRSS is given in kB. std::stod skips the spaces after the label and stops before " kB", so
// dividing by 1024 gives MiB. If the line is missing, the result is -1.
double rss_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return -1;
}

int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
  return fd;
}

// The text goes into the JSON unescaped, so callers pass only plain words. Content-Length is the
// body's byte count.
std::string chat_bytes(const std::string& model, const std::string& text, bool streamed, int max_tokens) {
  const std::string body = R"({"model": ")" + model + R"(", "messages": [{"role": "user", "content": ")" + text +
                           R"("}], "max_tokens": )" + std::to_string(max_tokens) +
                           (streamed ? R"(, "stream": true})" : "}");
  return "POST /v1/chat/completions HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// send may write only part of the buffer, so the loop continues from the offset reached.
// MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE, and any error or
// zero-byte write aborts.
void send_whole(int fd, const std::string& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) std::abort();
    at += static_cast<size_t>(n);
  }
}

// A client connection and what it has read.
struct Client {
  int fd = -1;
  bool streamed = false;
  // A leaving client is closed without its answer being read, and it is left out of polling and of
  // the count of 200s.
  bool leaves = false;
  std::string read;
  // Set when the answer is complete, or when recv returns end of stream or an error.
  bool done = false;

  // Nothing counts as complete before the blank line that ends the headers. A streamed answer is
  // complete once it ends with the chunked terminator. Otherwise the body must reach
  // Content-Length: with headers ending at offset 100 and Content-Length 50, at least 154 bytes
  // are needed.
  bool complete() const {
    const size_t head = read.find("\r\n\r\n");
    if (head == std::string::npos) return false;
    if (streamed) return read.size() >= 5 && read.compare(read.size() - 5, 5, "0\r\n\r\n") == 0;
    const size_t at = read.find("Content-Length: ");
    return at != std::string::npos && read.size() >= head + 4 + std::stoul(read.substr(at + 16));
  }
  // Reads the three digits after "HTTP/1.1 ". Fewer than 13 bytes read gives 0.
  int status() const { return read.size() > 12 ? std::stoi(read.substr(9, 3)) : 0; }
};

// Reads every client's answer; returns the number of 200s.
size_t read_answers(std::vector<Client>& clients) {
  // Each pass polls every client that is still open and reads at most 64 KiB from each ready one.
  // The loop ends when every client is done or leaving. A poll that times out after 600 s, or
  // fails, aborts the run.
  for (;;) {
    std::vector<pollfd> polled;
    std::vector<Client*> open;
    for (Client& c : clients) {
      if (c.done || c.leaves) continue;
      polled.push_back({c.fd, POLLIN, 0});
      open.push_back(&c);
    }
    if (polled.empty()) break;
    if (::poll(polled.data(), polled.size(), 600000) <= 0) std::abort();
    for (size_t i = 0; i < polled.size(); ++i) {
      if (polled[i].revents == 0) continue;
      char bytes[65536];
      const ssize_t n = ::recv(open[i]->fd, bytes, sizeof bytes, 0);
      if (n > 0) open[i]->read.append(bytes, static_cast<size_t>(n));
      if (n <= 0 || open[i]->complete()) open[i]->done = true;
    }
  }
  size_t ok = 0;
  for (Client& c : clients) ok += !c.leaves && c.status() == 200 ? 1 : 0;
  return ok;
}

// Latencies of a repeated probe, split by phase.
struct Probe {
  std::mutex mutex;
  std::vector<double> idle, busy;
  // While false, samples go to idle; the benchmark sets it once both models are busy, and later
  // samples go to busy.
  std::atomic<bool> loaded{false};
  std::atomic<bool> stop{false};
  void add(double ms) {
    std::lock_guard<std::mutex> guard(mutex);
    (loaded ? busy : idle).push_back(ms);
  }
};

void BM_RequestsWaitingForBusyModels(benchmark::State& state) {
  // Static, so both arguments reuse one directory.
  static testing::TempDir dir("queue_bench");
  Json spec = Json::object();
  spec["chat_template"] = "models/templates/Qwen-Qwen2.5-7B-Instruct.jinja";
  spec["script"] = Json::array({Json{{"text", "Hello there"}}, Json{{"text", ", dear friend"}}});
  spec["end"] = "eos";
  // One scripted weights file serves both the "gguf" model and the "third" model, each from its
  // own directory.
  const std::filesystem::path weights = testing::make_test_gguf(spec, dir.path(), "scripted");
  const auto gguf_dir = [&](const std::string& name) {
    std::filesystem::create_directories(dir / name);
    Json settings = Json::object();
    settings["id"] = name;
    settings["backend"] = "llama.cpp";
    settings["weights"] = weights.string();
    settings["context_size"] = 262144;
    settings["threads"] = 1;
    settings["temperature"] = 0.0;
    std::ofstream(dir / name / "model.json") << dump_json(settings);
    return dir / name;
  };
  const npu_bind::SdkTable table = bench::paced_table(kPacing);
  // Declared before the host, so the paced SDK stays in place for the host's whole life and is
  // removed only after the host is destroyed.
  npu_bind::SdkTableOverride override_sdk(table);
  // The order sets the indices that busy() uses: 0 is "gguf", 1 is "mock-npu", 2 is "third".
  app::ModelHost host({gguf_dir("gguf"), std::filesystem::path(TAVLLM_SOURCE_DIR) / "examples" / "mock-npu",
                       gguf_dir("third")},
                      app::default_runtime_factory());
  app::ChatService service(host, nullptr);
  app::HttpServer server(service, app::ServerOptions{.port = 0});
  const int port = server.bind();
  std::thread serving([&] { server.serve(); });
  while (!server.running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  http::Request chat_third;
  chat_third.method = "POST";
  chat_third.url = "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions";
  chat_third.headers = {{"Content-Type", "application/json"}};
  chat_third.body = R"({"model": "third", "messages": [{"role": "user", "content": "Hi"}], "max_tokens": 4})";
  // Loads each model before the probes start, so loading time stays out of the idle latencies.
  for (const char* model : {"gguf", "mock-npu", "third"}) {  // loads each model
    http::Request warm = chat_third;
    warm.body = R"({"model": ")" + std::string(model) + R"(", "messages": [{"role": "user", "content": "Hi"}], "max_tokens": 2})";
    if (http::fetch(warm).status != 200) std::abort();
  }

  for (auto _ : state) {
    Probe health, third;
    // Both probes abort on any non-200 answer. Each runs until its stop flag is set after
    // draining.
    std::thread health_probe([&] {
      while (!health.stop) {
        const auto start = Clock::now();
        if (http::get("http://127.0.0.1:" + std::to_string(port) + "/health").status != 200) std::abort();
        health.add(ms_since(start));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    std::thread third_probe([&] {
      while (!third.stop) {
        const auto start = Clock::now();
        if (http::fetch(chat_third).status != 200) std::abort();
        third.add(ms_since(start));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    // loaded is still false here, so these two seconds of samples are the idle ones.
    std::this_thread::sleep_for(std::chrono::seconds(2));  // idle latencies
    const size_t threads_idle = thread_count();
    const double rss_idle = rss_mib();

    // The busy generations.
    std::string prompt;
    // The prompt grows until it reaches the argument × 1024 bytes; with 300 that is at least
    // 307,200 bytes. Word numbers repeat modulo 977.
    for (size_t i = 0; prompt.size() < static_cast<size_t>(state.range(0)) * 1024; ++i) {
      prompt += "word" + std::to_string(i % 977) + " ";
    }
    const int gguf_busy = connect_to(port);
    // max_tokens 2 keeps the GGUF model's busy time mostly on the prompt. The NPU request asks for
    // 1,000,000 tokens, so it runs until its client leaves.
    send_whole(gguf_busy, chat_bytes("gguf", prompt, false, 2));
    const int npu_busy = connect_to(port);
    send_whole(npu_busy, chat_bytes("mock-npu", "Hi", false, 1000000));
    // A failed try_lock means a generation holds the model. A successful one is released at once
    // so that it blocks nothing.
    const auto busy = [&](size_t model) {
      std::mutex& lock = host.models()[model].runtime->lock;
      if (!lock.try_lock()) return true;
      lock.unlock();
      return false;
    };
    while (!busy(0) || !busy(1)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    health.loaded = true;
    third.loaded = true;
    const auto fill_start = Clock::now();

    std::vector<Client> clients;
    // Even i goes to "gguf" and odd i to "mock-npu", giving each model kWaiting clients. Flags
    // depend on i / 2, so both members of a pair share them: pair 3 (i = 6 and 7) is streamed and
    // also leaves, one pair in every ten leaves, and odd pairs stream.
    for (size_t i = 0; i < 2 * kWaiting; ++i) {
      Client c;
      c.fd = connect_to(port);
      c.streamed = (i / 2) % 2 == 1;
      c.leaves = (i / 2) % 10 == 3;
      send_whole(c.fd, chat_bytes(i % 2 ? "mock-npu" : "gguf", "n" + std::to_string(i), c.streamed, 2));
      clients.push_back(std::move(c));
    }
    // If the GGUF generation ends early, its queue starts draining and cannot be measured full, so
    // the run stops with advice.
    while (server.waiting("gguf") < kWaiting || server.waiting("mock-npu") < kWaiting) {
      if (!busy(0)) {
        std::fprintf(stderr, "the GGUF model was done before its queue was full: give a longer prompt\n");
        std::abort();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double fill_s = ms_since(fill_start) / 1000;
    size_t refused = 0;
    double refusal_ms = 0;
    for (const char* model : {"gguf", "mock-npu"}) {
      // One request past each full queue. It counts as refused only if the answer is 503 and
      // carries a Retry-After header. refusal_ms keeps the slower of the two.
      Client past{.fd = connect_to(port)};
      const auto start = Clock::now();
      send_whole(past.fd, chat_bytes(model, "past", false, 2));
      std::vector<Client> one;
      one.push_back(std::move(past));
      read_answers(one);
      refusal_ms = std::max(refusal_ms, ms_since(start));
      refused += one[0].status() == 503 && one[0].read.find("Retry-After: ") != std::string::npos ? 1 : 0;
      ::close(one[0].fd);
    }
    // Threads and memory are sampled with both queues full and before any client has left.
    const size_t threads_full = thread_count();
    const double rss_full = rss_mib();
    size_t left = 0;
    // Leaving clients close only after the queues were seen full, so they leave while they wait.
    for (Client& c : clients) {
      if (!c.leaves) continue;
      ::close(c.fd);
      ++left;
    }
    // The probes keep sampling into busy during these three seconds.
    std::this_thread::sleep_for(std::chrono::seconds(3));  // latencies with the queues full

    // The NPU generation ends as its client leaves; the GGUF one ends with
    // its prompt.
    const auto drain_start = Clock::now();
    ::close(npu_busy);
    const size_t answered = read_answers(clients);
    const double drain_s = ms_since(drain_start) / 1000;
    health.stop = true;
    third.stop = true;
    health_probe.join();
    third_probe.join();
    ::close(gguf_busy);
    for (Client& c : clients) {
      if (!c.leaves) ::close(c.fd);
    }
    // threads_after and rss_after are read after this pause following the closes.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    state.counters["waiting"] = static_cast<double>(kWaiting);
    state.counters["fill_s"] = fill_s;
    state.counters["answered_200"] = static_cast<double>(answered);
    state.counters["left"] = static_cast<double>(left);
    state.counters["refused_503"] = static_cast<double>(refused);
    state.counters["refusal_max_ms"] = refusal_ms;
    state.counters["drain_s"] = drain_s;
    state.counters["health_idle_p50_ms"] = percentile(health.idle, 0.5);
    state.counters["health_idle_p99_ms"] = percentile(health.idle, 0.99);
    state.counters["health_busy_p50_ms"] = percentile(health.busy, 0.5);
    state.counters["health_busy_p99_ms"] = percentile(health.busy, 0.99);
    // p = 1.0 is capped at the last index, so this is the largest busy latency.
    state.counters["health_busy_max_ms"] = percentile(health.busy, 1.0);
    state.counters["health_busy_n"] = static_cast<double>(health.busy.size());
    state.counters["third_idle_p50_ms"] = percentile(third.idle, 0.5);
    state.counters["third_idle_p99_ms"] = percentile(third.idle, 0.99);
    state.counters["third_busy_p50_ms"] = percentile(third.busy, 0.5);
    state.counters["third_busy_p99_ms"] = percentile(third.busy, 0.99);
    state.counters["third_busy_n"] = static_cast<double>(third.busy.size());
    state.counters["threads_idle"] = static_cast<double>(threads_idle);
    state.counters["threads_full"] = static_cast<double>(threads_full);
    state.counters["threads_after"] = static_cast<double>(thread_count());
    state.counters["rss_idle_mib"] = rss_idle;
    state.counters["rss_full_mib"] = rss_full;
    state.counters["rss_after_mib"] = rss_mib();
  }
  // The server serves every iteration and stops only after the last one.
  server.stop();
  serving.join();
}
BENCHMARK(BM_RequestsWaitingForBusyModels)->Arg(300)->Arg(100)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
