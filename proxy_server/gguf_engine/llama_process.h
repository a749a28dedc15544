// Process-wide llama.cpp state: the backend, initialised once, and the log
// gate that drops llama.cpp's own output unless a verbose engine is alive.
// Internal to gguf_engine.
#pragma once

namespace tavllm::gguf {

// Initialises the llama.cpp backend and installs the log gate, once per
// process. Thread-safe.
void llama_process_init();

// While alive, llama.cpp's log output goes to standard error. Scopes nest:
// output stays on while any is alive. Thread-safe; not copyable.
class VerboseLogScope {
 public:
  VerboseLogScope();
  ~VerboseLogScope();
  VerboseLogScope(const VerboseLogScope&) = delete;
  VerboseLogScope& operator=(const VerboseLogScope&) = delete;
};

}  // namespace tavllm::gguf
