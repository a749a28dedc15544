#include "gguf_engine/llama_process.h"

#include <cstdio>
#include <mutex>

#include "gguf_engine/llama_includes.h"


namespace tavllm::gguf {

namespace {

// Guards the count and the common library's verbosity threshold, a plain
// global that llama.cpp reads without locking (it changes only here, when a
// verbose engine comes or goes).
std::mutex& gate_mutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
int verbose_scopes = 0;  // guarded by gate_mutex()

// Verbosity threshold of llama.cpp's common library that drops every line
// (its lowest level is 0).
constexpr int kCommonLogSilent = -1;

void log_gate(ggml_log_level /*level*/, const char* text, void* /*user_data*/) {
  std::lock_guard<std::mutex> guard(gate_mutex());
  if (verbose_scopes > 0) std::fputs(text, stderr);
}

}  // namespace

void llama_process_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Before the backend starts, so that not even its first lines escape.
    common_log_set_verbosity_thold(kCommonLogSilent);
    llama_log_set(log_gate, nullptr);
    llama_backend_init();
  });
}

VerboseLogScope::VerboseLogScope() {
  std::lock_guard<std::mutex> guard(gate_mutex());
  if (verbose_scopes++ == 0) common_log_set_verbosity_thold(LOG_DEFAULT_LLAMA);
}

VerboseLogScope::~VerboseLogScope() {
  std::lock_guard<std::mutex> guard(gate_mutex());
  if (--verbose_scopes == 0) common_log_set_verbosity_thold(kCommonLogSilent);
}

}  // namespace tavllm::gguf
