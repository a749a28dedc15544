// Where a request head ends, and the caps on its size.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/connection_gate.h"

namespace tavllm::app {
namespace {

// find_head_end returns the offset just past the first line that is CRLF alone. It returns 0 with
// status left at 0 while more bytes are needed, or 0 with status 414 or 431 once a cap is passed.
TEST(FindHeadEnd, EndsAtALineThatIsCrLfAloneWithinTheCaps) {
  struct Case {
    std::string name;
    std::string bytes;
    size_t end;
    int status;
  };
  // 27 bytes: 16 for the request line, 9 for the Host line and 2 for the blank line, so a body
  // after them never moves the end.
  const std::string head = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::vector<Case> cases = {
      {"complete head", head, head.size(), 0},
      {"body after the head", head + "{\"a\": 1}", head.size(), 0},
      {"no blank line yet", "GET / HTTP/1.1\r\nHost: a\r\n", 0, 0},
      {"half a line break", "GET / HTTP/1.1\r\n\r", 0, 0},
      {"bare line feeds do not end it", "GET / HTTP/1.1\n\n", 0, 0},
      {"a bare line feed inside is skipped", "GET / HTTP/1.1\r\n\nHost: a\r\n\r\n", 28, 0},
      {"request line at the cap", "GET /" + std::string(44, 'p') + " HTTP/1.1\r\n\r\n", 62, 0},
      {"request line over the cap", "GET /" + std::string(45, 'p') + " HTTP/1.1\r\n\r\n", 0, 414},
      {"unfinished request line over the cap", "GET /" + std::string(80, 'p'), 0, 414},
      {"header line over the cap", "GET / HTTP/1.1\r\nX: " + std::string(60, 'x') + "\r\n\r\n", 0, 431},
      {"unfinished header line over the cap", "GET / HTTP/1.1\r\nX: " + std::string(80, 'x'), 0, 431},
      {"head over the cap in short lines", "GET / HTTP/1.1\r\n" + std::string(20, 'h').append("\r\n") + "A: 1\r\n" +
                                                std::string(50, 'b').append("\r\n") + "B: 2\r\n" +
                                                std::string(40, 'c').append("\r\n") + "\r\n",
       0, 431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int status = 0;
    // The line cap counts the CRLF: "GET /" (5) + 44 + " HTTP/1.1" (9) + 2 is 60 bytes and ends at
    // 62, while one more 'p' gives 414. The short-lines head totals 146 bytes, past 128, though
    // none of its lines passes 60.
    EXPECT_EQ(find_head_end(c.bytes, /*max_head_bytes=*/128, /*max_line_bytes=*/60, status), c.end);
    EXPECT_EQ(status, c.status);
  }
}

}  // namespace
}  // namespace tavllm::app
