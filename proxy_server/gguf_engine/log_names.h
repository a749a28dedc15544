// Names and fixed texts of the llama.cpp runtime's log output.
#pragma once

namespace tavllm::gguf {

inline constexpr const char* kLoggerName = "llm.llamacpp";
// Each followed by the JSON text of a map (see runtime.cc).
inline constexpr const char* kRequestDebugPrefix = "llama.cpp request debug ";
inline constexpr const char* kToolDebugPrefix = "llama.cpp tool debug ";

}  // namespace tavllm::gguf
