// The server's reader of request heads on any bytes. Input: two bytes that
// set the caps (whole head 16 to 1039 bytes, one line 8 to 263), then the
// bytes a client sent.
//
// The head ends just past the first line that is CRLF alone, never later,
// and only within the caps; a refusal is 414 or 431 and only for bytes over
// a cap; and what was decided on the bytes so far stays decided as more
// arrive (the gate reads heads a piece at a time).
#include <algorithm>
#include <string>

#include "server/connection_gate.h"
#include "support/fuzz_support.h"

using namespace tavllm;

namespace {

struct Verdict {
  size_t end = 0;
  int status = 0;
};

Verdict read_head(const std::string& bytes, size_t max_head, size_t max_line) {
  Verdict v;
  v.end = app::find_head_end(bytes, max_head, max_line, v.status);
  return v;
}

// Length of the longest line (its line feed included) of `bytes`, the last
// one possibly unfinished.
size_t longest_line(const std::string& bytes) {
  size_t longest = 0;
  size_t start = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != '\n') continue;
    longest = std::max(longest, i + 1 - start);
    start = i + 1;
  }
  return std::max(longest, bytes.size() - start);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t max_head = 16 + data[0] * 4u;
  const size_t max_line = 8 + data[1];
  const std::string bytes(fuzz::as_text(data + 2, size - 2));
  const Verdict whole = read_head(bytes, max_head, max_line);

  FUZZ_CHECK(whole.status == 0 || whole.status == 414 || whole.status == 431, bytes);
  if (whole.end > 0) {
    FUZZ_CHECK(whole.status == 0 && whole.end <= bytes.size() && whole.end <= max_head, bytes);
    const std::string head = bytes.substr(0, whole.end);
    // The first line that is CRLF alone ends it.
    const size_t blank = head.rfind("\r\n", 0) == 0 ? 0 : head.find("\n\r\n");
    FUZZ_CHECK(blank != std::string::npos && (head.rfind("\r\n", 0) == 0 ? 2 : blank + 3) == whole.end, bytes);
    FUZZ_CHECK(longest_line(head) <= max_line, bytes);
  } else if (whole.status == 0) {
    // Waiting for more: nothing over a cap yet, no blank line yet.
    FUZZ_CHECK(bytes.size() <= max_head && longest_line(bytes) <= max_line, bytes);
    FUZZ_CHECK(bytes.rfind("\r\n", 0) != 0 && bytes.find("\n\r\n") == std::string::npos, bytes);
  } else {
    FUZZ_CHECK(bytes.size() > max_head || longest_line(bytes) > max_line, bytes);
  }

  // Pieces: a verdict reached on a prefix holds for the whole.
  for (size_t cut = 0; cut < bytes.size(); cut += 1 + bytes.size() / 16) {
    const Verdict part = read_head(bytes.substr(0, cut), max_head, max_line);
    if (part.end > 0) FUZZ_CHECK(whole.end == part.end && whole.status == 0, bytes);
    if (part.status != 0) FUZZ_CHECK(whole.end == 0 && whole.status != 0, bytes);
  }
  return 0;
}
