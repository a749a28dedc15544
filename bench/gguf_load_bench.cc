// What a GGUF model's load costs with its weights read into the process's
// memory (as gguf_engine loads: llama.cpp's load mode "none", lazy reading
// off) against mapped (llama.cpp's default), on a model of some hundreds of
// megabytes.
//
// Each iteration loads the model in a child process of its own, so that its
// peak resident size is the load's alone, and reports as counters:
//   load_cpu_s, load_wall_s  llama_model_load_from_file (user + system CPU)
//   first_token_ms           the context made, a short prompt (9 tokens on
//                            llama's vocabulary) decoded and the first token
//                            taken greedily
//   token_ms                 each of 16 more tokens decoded
//   prompt_again_ms          the prompt decoded once more (memory cleared):
//                            first_token_ms less this and the context is what
//                            the first decode paid once
//   peak_rss_MiB             VmHWM at the end
//   steady_rss_MiB           VmRSS then, of which anon_MiB and file_MiB
//                            (RssAnon, RssFile)
//   base_rss_MiB             VmRSS before the load (the process without it)
// "warm" rows find the file in the page cache; "cold" rows evict its pages
// first (posix_fadvise DONTNEED: the file's own pages, nothing else).
//
// The model: a random-weight llama made by make_test_gguf (n_embd 1024, 4
// blocks, n_ff 2816, F32: about 470 MB), or the GGUF named by the
// environment variable TAVLLM_BENCH_GGUF.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <llama.h>

#include "core/json.h"
#include "support/temp_dir.h"
#include "support/test_gguf.h"

namespace {

constexpr int kThreads = 4;
constexpr int kSteadyTokens = 16;

std::string model_path() {
  if (const char* given = std::getenv("TAVLLM_BENCH_GGUF")) return given;
  // Removed at exit (the children leave with _exit).
  static const tavllm::testing::TempDir dir("gguf_load_bench");
  static const std::string path =
      tavllm::testing::make_test_gguf(
          tavllm::parse_json(R"({"random": {"n_embd": 1024, "n_layer": 4, "n_head": 16, "n_ff": 2816, "seed": 1}})"),
          dir.path(), "model")
          .string();
  return path;
}

struct Figures {
  double load_cpu_s = 0;
  double load_wall_s = 0;
  double first_token_ms = 0;
  double token_ms = 0;
  double prompt_again_ms = 0;
  double base_rss_mib = 0;
  double peak_rss_mib = 0;
  double steady_rss_mib = 0;
  double anon_mib = 0;
  double file_mib = 0;
  bool ok = false;
};

// A line "<key>: <n> kB" of /proc/self/status, in MiB.
double status_mib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::strtod(line.c_str() + prefix.size(), nullptr) / 1024.0;
  }
  return 0;
}

double cpu_seconds_used() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

llama_token greedy(llama_context* ctx, const llama_vocab* vocab) {
  const float* logits = llama_get_logits_ith(ctx, -1);
  const int32_t n = llama_vocab_n_tokens(vocab);
  return static_cast<llama_token>(std::max_element(logits, logits + n) - logits);
}

// Loads and runs the model in this (child) process.
Figures measure(const std::string& path, bool mapped) {
  Figures f;
  llama_backend_init();
  llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
  f.base_rss_mib = status_mib("VmRSS");

  llama_model_params params = llama_model_default_params();
  if (!mapped) {
    params.load_mode = LLAMA_LOAD_MODE_NONE;
    params.lazy_mode = LLAMA_LAZY_MODE_OFF;
  }
  const double cpu_before = cpu_seconds_used();
  const auto wall_before = std::chrono::steady_clock::now();
  llama_model* model = llama_model_load_from_file(path.c_str(), params);
  f.load_wall_s = seconds_since(wall_before);
  f.load_cpu_s = cpu_seconds_used() - cpu_before;
  if (model == nullptr) return f;

  const auto first_before = std::chrono::steady_clock::now();
  llama_context_params context_params = llama_context_default_params();
  context_params.n_ctx = 256;
  context_params.n_threads = kThreads;
  context_params.n_threads_batch = kThreads;
  llama_context* ctx = llama_init_from_model(model, context_params);
  if (ctx == nullptr) return f;
  const llama_vocab* vocab = llama_model_get_vocab(model);
  const std::string text = "Hello, how are you doing today?";
  std::vector<llama_token> prompt(64);
  const int32_t n = llama_tokenize(vocab, text.data(), static_cast<int32_t>(text.size()), prompt.data(),
                                   static_cast<int32_t>(prompt.size()), true, false);
  if (n <= 0) return f;
  prompt.resize(static_cast<size_t>(n));
  if (llama_decode(ctx, llama_batch_get_one(prompt.data(), static_cast<int32_t>(prompt.size()))) != 0) return f;
  llama_token token = greedy(ctx, vocab);
  f.first_token_ms = seconds_since(first_before) * 1e3;
  const auto steady_before = std::chrono::steady_clock::now();
  for (int i = 0; i < kSteadyTokens; ++i) {
    if (llama_decode(ctx, llama_batch_get_one(&token, 1)) != 0) return f;
    token = greedy(ctx, vocab);
  }
  f.token_ms = seconds_since(steady_before) * 1e3 / kSteadyTokens;
  llama_memory_clear(llama_get_memory(ctx), true);
  const auto again_before = std::chrono::steady_clock::now();
  if (llama_decode(ctx, llama_batch_get_one(prompt.data(), static_cast<int32_t>(prompt.size()))) != 0) return f;
  f.prompt_again_ms = seconds_since(again_before) * 1e3;
  f.peak_rss_mib = status_mib("VmHWM");
  f.steady_rss_mib = status_mib("VmRSS");
  f.anon_mib = status_mib("RssAnon");
  f.file_mib = status_mib("RssFile");
  f.ok = true;
  llama_free(ctx);
  llama_model_free(model);
  return f;
}

// measure() in a child process.
Figures measure_in_child(const std::string& path, bool mapped) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const Figures f = measure(path, mapped);
    const ssize_t written = ::write(fds[1], &f, sizeof f);
    ::_exit(written == static_cast<ssize_t>(sizeof f) ? 0 : 1);
  }
  ::close(fds[1]);
  Figures f;
  const ssize_t got = pid > 0 ? ::read(fds[0], &f, sizeof f) : -1;
  ::close(fds[0]);
  int status = 0;
  if (pid > 0) ::waitpid(pid, &status, 0);
  if (got != static_cast<ssize_t>(sizeof f) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return f;
}

void evict_from_page_cache(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return;
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

void BM_GgufLoad(benchmark::State& state, bool mapped, bool cold) {
  const std::string path = model_path();
  state.SetLabel(std::to_string(std::filesystem::file_size(path) >> 20) + " MiB file");
  Figures sum;
  for (auto _ : state) {
    if (cold) evict_from_page_cache(path);
    const Figures f = measure_in_child(path, mapped);
    if (!f.ok) {
      state.SkipWithError("the model did not load or run");
      return;
    }
    state.SetIterationTime(f.load_wall_s);
    sum.load_cpu_s += f.load_cpu_s;
    sum.load_wall_s += f.load_wall_s;
    sum.first_token_ms += f.first_token_ms;
    sum.token_ms += f.token_ms;
    sum.prompt_again_ms += f.prompt_again_ms;
    sum.base_rss_mib += f.base_rss_mib;
    sum.peak_rss_mib += f.peak_rss_mib;
    sum.steady_rss_mib += f.steady_rss_mib;
    sum.anon_mib += f.anon_mib;
    sum.file_mib += f.file_mib;
  }
  const auto average = [&](double total) { return benchmark::Counter(total, benchmark::Counter::kAvgIterations); };
  state.counters["load_cpu_s"] = average(sum.load_cpu_s);
  state.counters["load_wall_s"] = average(sum.load_wall_s);
  state.counters["first_token_ms"] = average(sum.first_token_ms);
  state.counters["token_ms"] = average(sum.token_ms);
  state.counters["prompt_again_ms"] = average(sum.prompt_again_ms);
  state.counters["base_rss_MiB"] = average(sum.base_rss_mib);
  state.counters["peak_rss_MiB"] = average(sum.peak_rss_mib);
  state.counters["steady_rss_MiB"] = average(sum.steady_rss_mib);
  state.counters["anon_MiB"] = average(sum.anon_mib);
  state.counters["file_MiB"] = average(sum.file_mib);
}

BENCHMARK_CAPTURE(BM_GgufLoad, read/warm, false, false)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_GgufLoad, mapped/warm, true, false)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_GgufLoad, read/cold, false, true)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_GgufLoad, mapped/cold, true, true)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
