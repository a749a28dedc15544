// Four producers log through the native logger's LogStream, beside a plain
// mutex-guarded fprintf + fflush logger. The native logger's producers must
// not block on output: with its writer stalled on a pipe that nobody reads,
// their lines/s should stay at least 0.8 times that with the writer draining
// to /dev/null. Compare the items_per_second of the first two benchmarks.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>

#include "tav_npu_bind/async_logger.h"
#include "tav_npu_bind/logger.h"

namespace {

using tavllm::npu_bind::AsyncLogger;

int saved_stderr = -1;
int pipe_fds[2] = {-1, -1};

void stderr_to_dev_null() {
  const int null_fd = open("/dev/null", O_WRONLY);
  dup2(null_fd, STDERR_FILENO);
  close(null_fd);
}

void log_lines(benchmark::State& state) {
  uint64_t i = 0;
  for (auto _ : state) {
    TAV_NPU_LOG(LOG_LEVEL_INFO) << "request " << i++ << " decoded " << 42u << " tokens";
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_NativeLogger_DrainingToDevNull(benchmark::State& state) {
  if (state.thread_index() == 0) {
    AsyncLogger::instance();
    saved_stderr = dup(STDERR_FILENO);
    stderr_to_dev_null();
  }
  log_lines(state);
  if (state.thread_index() == 0) {
    AsyncLogger::instance().wait_drained();
    dup2(saved_stderr, STDERR_FILENO);
    close(saved_stderr);
  }
}

void BM_NativeLogger_WriterStalled(benchmark::State& state) {
  if (state.thread_index() == 0) {
    AsyncLogger::instance();
    saved_stderr = dup(STDERR_FILENO);
    if (pipe(pipe_fds) != 0) state.SkipWithError("pipe");
    dup2(pipe_fds[1], STDERR_FILENO);  // nobody reads it during the run
    close(pipe_fds[1]);
  }
  log_lines(state);
  if (state.thread_index() == 0) {
    // Let the writer finish into /dev/null, then put standard error back.
    stderr_to_dev_null();
    std::thread reader([] {
      char buf[65536];
      while (read(pipe_fds[0], buf, sizeof buf) > 0) {
      }
    });
    AsyncLogger::instance().wait_drained();
    reader.join();
    close(pipe_fds[0]);
    dup2(saved_stderr, STDERR_FILENO);
    close(saved_stderr);
  }
}

std::mutex fprintf_mutex;
FILE* fprintf_sink = nullptr;

void BM_MutexFprintf_DevNull(benchmark::State& state) {
  if (state.thread_index() == 0) fprintf_sink = std::fopen("/dev/null", "w");
  uint64_t i = 0;
  for (auto _ : state) {
    std::lock_guard<std::mutex> lock(fprintf_mutex);
    std::fprintf(fprintf_sink, "[INFO ] [bench.cc:1]: request %llu decoded %u tokens\n",
                 static_cast<unsigned long long>(i++), 42u);
    std::fflush(fprintf_sink);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) std::fclose(fprintf_sink);
}

BENCHMARK(BM_NativeLogger_DrainingToDevNull)->Threads(4)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_NativeLogger_WriterStalled)->Threads(4)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_MutexFprintf_DevNull)->Threads(4)->UseRealTime()->MinTime(1.0);

}  // namespace
