// Lines of the binding's native logger, read back from its file sink.
//
// The first NativeLogTail of a process points the logger's file at a
// temporary file at TRACE (a logger keeps one file per process). Each tail
// remembers where the file ended when it was made; lines() waits until the
// writer has written everything queued so far and returns the lines after
// that point.
#pragma once

#include <string>
#include <vector>

namespace tavllm::testing {

struct NativeLogLine {
  std::string tag;      // "TRACE", "DEBUG", "INFO ", "WARN ", "ERROR", "?????"
  std::string file;     // source file shown in the line
  std::string message;
  bool operator==(const NativeLogLine&) const = default;
};

class NativeLogTail {
 public:
  NativeLogTail();
  std::vector<NativeLogLine> lines() const;
  std::vector<std::string> messages() const;
  // Path of the process's log file.
  static const std::string& path();

 private:
  size_t start_;
};

}  // namespace tavllm::testing
