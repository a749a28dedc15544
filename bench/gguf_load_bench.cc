// What a GGUF model's load and first token cost as gguf_engine loads it in
// the tavllm program (the file mapped as llama.cpp maps it, through a
// descriptor of one file whose identity is checked before and after, its
// mappings observed for the guard: "runtime"), as it loads it in a program
// without the mapping guard (the weights read into buffers of the model's
// own, on transparent huge pages populated before the read: "read"), and
// llama.cpp's default load (the file mapped: "mapped"), on random-weight
// F32 llamas of about 0.5, 2 and 4 GB. All load with this build's
// llama.cpp, whose CPU buffers (the read weights, and the context's caches
// and work buffers in all three) are on huge pages
// (patches/llama.cpp/0004-cpu-buffers-on-huge-pages.patch).
//
// Each iteration loads the model in a child process of its own, so that its
// peak resident size is the load's alone, and reports as counters:
//   load_cpu_s, load_wall_s  the load (user + system CPU of the process)
//   first_token_ms, first_token_cpu_ms
//                            the context made, a short prompt (9 tokens on
//                            llama's vocabulary) decoded and the first token
//                            taken greedily
//   token_ms                 each of 16 more tokens decoded (4 on the
//                            larger models)
//   prompt_again_ms          the prompt decoded once more (memory cleared):
//                            first_token_ms less this and the context is what
//                            the first decode paid once
//   peak_rss_MiB             VmHWM at the end
//   steady_rss_MiB           VmRSS then, of which anon_MiB, file_MiB and
//                            huge_MiB (RssAnon, RssFile, AnonHugePages)
//   base_rss_MiB             VmRSS before the load (the process without it)
// "warm" rows find the file in the page cache; "cold" rows evict its pages
// first (posix_fadvise DONTNEED: the file's own pages, nothing else).
//
// Memory: a child often gets the pages the one before gave back. A virtual
// machine that hands free memory back to its host (free page reporting)
// pays the host again at the first write to a page it took back: 5-6
// CPU-seconds a GiB on the machines this was measured on, which read
// weights pay and a mapped file's page cache does not. With
// TAVLLM_BENCH_IDLE_S=<seconds> each load waits that long first, so that
// its memory is fresh, as at a server's first request after a quiet spell.
//
// The models are made by make_test_gguf when the bench starts (n_embd 1024,
// 4 blocks, n_ff 2816: 470 MB; n_embd 2048, n_ff 5632, 7 blocks: 2.0 GB, 17
// blocks: 4.0 GB), in the system's temporary folder, and removed at exit.
// The rows of 2 and 4 GB are run only when the environment variable
// TAVLLM_BENCH_LARGE_MODELS is set (they take some minutes and 6 GB of
// disk). TAVLLM_BENCH_GGUF names a GGUF to load instead of the 0.5 GB one.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <llama.h>

#include "core/file_identity.h"
#include "core/file_stream.h"
#include "core/json.h"
#include "support/temp_dir.h"
#include "support/test_gguf.h"

namespace {

constexpr int kThreads = 4;

enum class Load { kRuntime, kRead, kMapped };

struct ModelShape {
  const char* name;
  int n_embd;
  int n_layer;
  int n_head;
  int n_ff;
  int iterations;     // loads per row
  int steady_tokens;  // tokens decoded after the first, for token_ms
};

constexpr ModelShape kSmall{"0.5GB", 1024, 4, 16, 2816, 5, 16};
constexpr ModelShape kMedium{"2GB", 2048, 7, 16, 5632, 3, 4};
constexpr ModelShape kLarge{"4GB", 2048, 17, 16, 5632, 3, 4};

// The model of `shape`, made on first use.
std::string model_path(const ModelShape& shape) {
  if (const char* given = std::getenv("TAVLLM_BENCH_GGUF"); given && &shape == &kSmall) return given;
  // Removed at exit (the children leave with _exit).
  static const tavllm::testing::TempDir dir("gguf_load_bench");
  static std::map<std::string, std::string> made;
  std::string& path = made[shape.name];
  if (path.empty()) {
    tavllm::Json spec = tavllm::Json::object();
    spec["random"] = {{"n_embd", shape.n_embd}, {"n_layer", shape.n_layer}, {"n_head", shape.n_head},
                      {"n_ff", shape.n_ff},     {"seed", 1}};
    path = tavllm::testing::make_test_gguf(spec, dir.path(), shape.name).string();
  }
  return path;
}

struct Figures {
  double load_cpu_s = 0;
  double load_wall_s = 0;
  double first_token_ms = 0;
  double first_token_cpu_ms = 0;
  double token_ms = 0;
  double prompt_again_ms = 0;
  double base_rss_mib = 0;
  double peak_rss_mib = 0;
  double steady_rss_mib = 0;
  double anon_mib = 0;
  double file_mib = 0;
  double huge_mib = 0;
  bool ok = false;
};

// A line "<key>: <n> kB" of `file`, in MiB.
double proc_mib(const char* file, const char* key) {
  std::ifstream in(file);
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::strtod(line.c_str() + prefix.size(), nullptr) / 1024.0;
  }
  return 0;
}

double status_mib(const char* key) { return proc_mib("/proc/self/status", key); }
double smaps_rollup_mib(const char* key) { return proc_mib("/proc/self/smaps_rollup", key); }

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
Figures measure(const std::string& path, Load load, int steady_tokens) {
  Figures f;
  llama_backend_init();
  llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
  f.base_rss_mib = status_mib("VmRSS");

  llama_model_params params = llama_model_default_params();
  const double cpu_before = cpu_seconds_used();
  const auto wall_before = std::chrono::steady_clock::now();
  llama_model* model = nullptr;
  if (load == Load::kMapped) {
    params.load_mode = LLAMA_LOAD_MODE_MMAP;
    model = llama_model_load_from_file(path.c_str(), params);
  } else {
    // As gguf_engine's load_llama_model (gguf_engine/llama_model_load.h):
    // through a descriptor of one file, whose identity is the same before
    // and after; mapped with the mappings observed, or read.
    params.load_mode = load == Load::kRuntime ? LLAMA_LOAD_MODE_MMAP : LLAMA_LOAD_MODE_NONE;
    params.lazy_mode = LLAMA_LAZY_MODE_OFF;
    const tavllm::fs::FileReader file(path);
    const auto before = tavllm::fs::file_identity(file.descriptor());
    static std::vector<std::pair<void*, size_t>> mappings;
    if (load == Load::kRuntime) {
      llama_set_mapping_observer(
          [](void* addr, size_t size, bool mapped, void*) {
            if (mapped) mappings.emplace_back(addr, size);
          },
          nullptr);
    }
    model = llama_model_load_from_file(("/proc/self/fd/" + std::to_string(file.descriptor())).c_str(), params);
    llama_set_mapping_observer(nullptr, nullptr);
    if (tavllm::fs::file_identity(file.descriptor()) != before) return f;
    if (load == Load::kRuntime && mappings.empty()) return f;
  }
  f.load_wall_s = seconds_since(wall_before);
  f.load_cpu_s = cpu_seconds_used() - cpu_before;
  if (model == nullptr) return f;

  const double first_cpu_before = cpu_seconds_used();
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
  f.first_token_cpu_ms = (cpu_seconds_used() - first_cpu_before) * 1e3;
  const auto steady_before = std::chrono::steady_clock::now();
  for (int i = 0; i < steady_tokens; ++i) {
    if (llama_decode(ctx, llama_batch_get_one(&token, 1)) != 0) return f;
    token = greedy(ctx, vocab);
  }
  f.token_ms = seconds_since(steady_before) * 1e3 / steady_tokens;
  llama_memory_clear(llama_get_memory(ctx), true);
  const auto again_before = std::chrono::steady_clock::now();
  if (llama_decode(ctx, llama_batch_get_one(prompt.data(), static_cast<int32_t>(prompt.size()))) != 0) return f;
  f.prompt_again_ms = seconds_since(again_before) * 1e3;
  f.peak_rss_mib = status_mib("VmHWM");
  f.steady_rss_mib = status_mib("VmRSS");
  f.anon_mib = status_mib("RssAnon");
  f.file_mib = status_mib("RssFile");
  f.huge_mib = smaps_rollup_mib("AnonHugePages");
  f.ok = true;
  llama_free(ctx);
  llama_model_free(model);
  return f;
}

// measure() in a child process.
Figures measure_in_child(const std::string& path, Load load, int steady_tokens) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    Figures f;
    try {
      f = measure(path, load, steady_tokens);
    } catch (const std::exception&) {
      f.ok = false;
    }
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

// TAVLLM_BENCH_IDLE_S: whole seconds, 0 when unset; anything else ends
// the bench rather than running rows that are not the ones asked for.
unsigned idle_seconds_before_each_load() {
  const char* given = std::getenv("TAVLLM_BENCH_IDLE_S");
  if (!given) return 0;
  char* end = nullptr;
  errno = 0;
  const unsigned long seconds = std::strtoul(given, &end, 10);
  if (*given < '0' || *given > '9' || *end != '\0' || errno != 0 || seconds > 3600) {
    std::fprintf(stderr, "TAVLLM_BENCH_IDLE_S must be whole seconds, at most 3600: %s\n", given);
    std::exit(2);
  }
  return static_cast<unsigned>(seconds);
}

void BM_GgufLoad(benchmark::State& state, const ModelShape& shape, Load load, bool cold) {
  const std::string path = model_path(shape);
  state.SetLabel(std::to_string(std::filesystem::file_size(path) >> 20) + " MiB file");
  if (!cold) {
    // Warm: the file read once, so the first iteration finds it cached too.
    std::ifstream in(path, std::ios::binary);
    std::vector<char> buffer(1 << 20);
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()))) {
    }
  }
  const unsigned idle_seconds = idle_seconds_before_each_load();
  Figures sum;
  for (auto _ : state) {
    if (idle_seconds > 0) ::sleep(idle_seconds);
    if (cold) evict_from_page_cache(path);
    const Figures f = measure_in_child(path, load, shape.steady_tokens);
    if (!f.ok) {
      state.SkipWithError("the model did not load or run");
      return;
    }
    state.SetIterationTime(f.load_wall_s);
    sum.load_cpu_s += f.load_cpu_s;
    sum.load_wall_s += f.load_wall_s;
    sum.first_token_ms += f.first_token_ms;
    sum.first_token_cpu_ms += f.first_token_cpu_ms;
    sum.token_ms += f.token_ms;
    sum.prompt_again_ms += f.prompt_again_ms;
    sum.base_rss_mib += f.base_rss_mib;
    sum.peak_rss_mib += f.peak_rss_mib;
    sum.steady_rss_mib += f.steady_rss_mib;
    sum.anon_mib += f.anon_mib;
    sum.file_mib += f.file_mib;
    sum.huge_mib += f.huge_mib;
  }
  const auto average = [&](double total) { return benchmark::Counter(total, benchmark::Counter::kAvgIterations); };
  state.counters["load_cpu_s"] = average(sum.load_cpu_s);
  state.counters["load_wall_s"] = average(sum.load_wall_s);
  state.counters["first_token_ms"] = average(sum.first_token_ms);
  state.counters["first_token_cpu_ms"] = average(sum.first_token_cpu_ms);
  state.counters["token_ms"] = average(sum.token_ms);
  state.counters["prompt_again_ms"] = average(sum.prompt_again_ms);
  state.counters["base_rss_MiB"] = average(sum.base_rss_mib);
  state.counters["peak_rss_MiB"] = average(sum.peak_rss_mib);
  state.counters["steady_rss_MiB"] = average(sum.steady_rss_mib);
  state.counters["anon_MiB"] = average(sum.anon_mib);
  state.counters["file_MiB"] = average(sum.file_mib);
  state.counters["huge_MiB"] = average(sum.huge_mib);
}

// Rows of each model, the three loads side by side, warm then cold.
bool register_rows() {
  std::vector<const ModelShape*> shapes = {&kSmall};
  if (std::getenv("TAVLLM_BENCH_LARGE_MODELS")) {
    shapes.push_back(&kMedium);
    shapes.push_back(&kLarge);
  }
  const struct {
    const char* name;
    Load load;
  } loads[] = {{"runtime", Load::kRuntime}, {"read", Load::kRead}, {"mapped", Load::kMapped}};
  for (const ModelShape* shape : shapes) {
    for (const bool cold : {false, true}) {
      for (const auto& l : loads) {
        const std::string name =
            std::string("BM_GgufLoad/") + shape->name + "/" + l.name + (cold ? "/cold" : "/warm");
        benchmark::RegisterBenchmark(name.c_str(), BM_GgufLoad, *shape, l.load, cold)
            ->UseManualTime()
            ->Iterations(shape->iterations)
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
  return true;
}

const bool registered = register_rows();

}  // namespace
