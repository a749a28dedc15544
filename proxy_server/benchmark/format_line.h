// printf-style formatting of the benchmark harness's fixed texts (internal).
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

namespace tavllm::benchmark {

__attribute__((format(printf, 1, 2))) inline std::string format_line(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(out.data(), out.size() + 1, fmt, args);
  va_end(args);
  return out;
}

}  // namespace tavllm::benchmark
