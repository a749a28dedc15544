// The request reader on its own, built with assertions on (Boost.Beast's
// included): each case is fed whole, cut once at every point and a byte at a
// time, and must be framed the same way each time.
#include "server/request_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavllm::app {
namespace {

// What the reader made of a connection's bytes: "body:<body>" for each
// request read, then the status of a refusal if there was one.
std::vector<std::string> frame(const std::string& bytes, const std::vector<size_t>& cuts,
                               const RequestLimits& limits) {
  std::vector<std::string> out;
  RequestReader reader(limits);
  std::string pending;
  size_t at = 0;
  // Each cut ends one delivery of bytes, and the string's end ends the last; the cuts must be
  // ascending and within the string.
  std::vector<size_t> ends = cuts;
  ends.push_back(bytes.size());
  for (const size_t end : ends) {
    pending.append(bytes, at, end - at);
    at = end;
    // After each delivery the reader is fed until it asks for more. kHead means the head is done
    // with the body still to come, so feeding goes on. A refusal ends the framing, and nothing
    // after it is read.
    for (;;) {
      const RequestReader::Step step = reader.feed(pending);
      if (step == RequestReader::Step::kMore) break;
      if (step == RequestReader::Step::kHead) continue;
      if (step == RequestReader::Step::kRefused) {
        out.push_back(std::to_string(reader.status()));
        return out;
      }
      // A whole request: record its body and give the next request on the connection a fresh
      // reader with the same limits. pending is not cleared, so bytes already delivered stay in it
      // for that reader.
      out.push_back("body:" + reader.take().body);
      reader = RequestReader(limits);
    }
  }
  return out;
}

// A POST head with the given framing headers and the blank line that ends it; the caller appends
// any body.
std::string post(const std::string& framing) { return "POST /v1/x HTTP/1.1\r\nHost: h\r\n" + framing + "\r\n"; }

// A GET head whose Host line, or lack of one, is the caller's.
std::string get(const std::string& host_line) { return "GET /health HTTP/1.1\r\n" + host_line + "\r\n"; }

TEST(RequestReader, FramesTheSameWhateverTheSplit) {
  // Small caps so that cases cross them in few bytes.
  const RequestLimits limits{.max_head_bytes = 256, .max_line_bytes = 64, .max_body_bytes = 64};
  const std::string chunked = post("Transfer-Encoding: chunked\r\n");
  const std::string next = get("Host: h\r\n");
  // Each line is 5 + 2 + 50 + 2 = 59 bytes, under the 64-byte line cap. The five together, 295
  // bytes, pass the 256-byte head cap.
  std::string trailer_lines;  // five lines within the line cap, over the head cap together
  for (const char name : std::string("VWXYZ")) trailer_lines += std::string(5, name) + ": " + std::string(50, 'v') + "\r\n";
  // Chunk lines whose extensions and trailer lines count `total` bytes
  // together, around the head cap: the extensions have spaces around ";",
  // the first size is padded with zeros to `size_digits` digits (those past
  // the 16th count), each line is within the line cap.
  const auto extended = [&](size_t total, size_t size_digits) {
    const std::string ext = " ; " + std::string(37, 'e');  // 40 bytes
    // The first size is 1 written with size_digits digits, and four one-byte chunks make the body
    // "abcd". At 16 digits the line before its CRLF is 56 bytes, within the line cap.
    std::string bytes = chunked + std::string(size_digits - 1, '0') + "1" + ext + "\r\na\r\n";
    for (const char data : std::string("bcd")) bytes += "1" + ext + "\r\n" + data + "\r\n";
    bytes += "0;zzzzz\r\n";
    // What is left for trailer lines after four 40-byte extensions, the zeros past the 16th digit,
    // and the 6 bytes of ";zzzzz". For extended(256, 16), 256 - 160 - 0 - 6 = 90, written as lines
    // of 40, 40 and 10. extended(257, 17) also leaves 90, because its 17th zero takes the extra
    // byte.
    size_t left = total - 4 * ext.size() - (size_digits > 16 ? size_digits - 16 : 0) - 6;
    for (char name = 'A'; left > 0; ++name) {
      const size_t line = std::min<size_t>(left, 40);
      // Name, colon and line - 2 letters make line bytes before the CRLF.
      bytes += std::string(1, name) + ":" + std::string(line - 2, 't') + "\r\n";
      left -= line;
    }
    return bytes + "\r\n" + next;
  };
  struct Case {
    std::string name;
    std::string bytes;
    std::vector<std::string> framed;
  };
  // Where two faults apply, the expected status shows which is found first. The unclosed quote on
  // a chunk of size 0x190 gives 400, not 413. In the last chunk case, sizes 1 and 0x41 pass the
  // 64-byte cap before the line "zz" is read. "sizes charged once" sends two 0x20 chunks, exactly
  // 64 bytes.
  const std::vector<Case> cases = {
      // Chunk lines.
      {"extensions", chunked + "5 ; a = b ;c\t;d=\"x\\\"; y\"\r\nhello\r\n3;e=\"\"\r\n, w\r\n0\r\n\r\n" + next,
       {"body:hello, w", "body:"}},
      {"last chunk alone", chunked + "0\r\n\r\n" + next, {"body:", "body:"}},
      {"trailer", chunked + "2\r\nhi\r\n00;z\r\nX-A: 1\r\nX-B:\r\n\r\n" + next, {"body:hi", "body:"}},
      {"quoted extension not closed in its line", chunked + "190;a=\"\r\nxyz\r\n0\r\n\r\n" + next, {"400"}},
      {"control character in a quoted extension", chunked + "5;a=\"x\x01\"\r\nhello\r\n0\r\n\r\n", {"400"}},
      {"space after the size", chunked + "5 \r\nhello\r\n0\r\n\r\n", {"400"}},
      {"extension without a name", chunked + "5;=x\r\nhello\r\n0\r\n\r\n", {"400"}},
      {"extension with an empty value", chunked + "5;a=\r\nhello\r\n0\r\n\r\n", {"400"}},
      {"chunk line ended by a bare line feed", chunked + "5\nhello\r\n0\r\n\r\n" + next, {"400"}},
      {"data longer than its size", chunked + "2\r\nhello\r\n0\r\n\r\n", {"400"}},
      {"folded trailer line", chunked + "0\r\nX-A: 1\r\n 2\r\n\r\n" + next, {"400"}},
      {"trailer line ended by a bare line feed", chunked + "0\r\nX-A: 1\n\r\n" + next, {"400"}},
      {"chunk line over the line cap", chunked + "5;a=" + std::string(80, 'b') + "\r\nhello\r\n0\r\n\r\n", {"431"}},
      {"trailer over the head cap", chunked + "0\r\n" + trailer_lines + "\r\n", {"431"}},
      {"sizes charged once", chunked + "20;a=\"x\"\r\n" + std::string(32, 'x') + "\r\n20;b=\"y\"\r\n" +
                                std::string(32, 'y') + "\r\n0\r\n\r\n",
       {"body:" + std::string(32, 'x') + std::string(32, 'y')}},
      {"extensions and trailer lines at the head cap", extended(256, 16), {"body:abcd", "body:"}},
      {"extensions and trailer lines past the head cap", extended(257, 16), {"400"}},
      {"a size's zeros past its 16th digit count", extended(257, 17), {"400"}},
      {"chunk size over the body cap", chunked + "41;a=\"x\"\r\n" + std::string(65, 'x') + "\r\n0\r\n\r\n", {"413"}},
      {"chunk size over the body cap, then a bad chunk line", chunked + "1\r\nx\r\n41\r\n" + std::string(65, 'x') + "\r\nzz\r\n",
       {"413"}},
      // Hosts and folds.
      {"hosts of every form",
       get("Host: [::1]:8080\r\n") + get("Host: 127.0.0.1\r\n") + get("Host: [v7.a:b]\r\n") +
           get("Host: a%41-b.example:\r\n") + get("Host:\r\n"),
       {"body:", "body:", "body:", "body:", "body:"}},
      {"Host with a space", get("Host: a b\r\n") + next, {"400"}},
      {"Host with user info", get("Host: a@b\r\n") + next, {"400"}},
      {"Host with a quote", get("Host: a\"b\r\n") + next, {"400"}},
      {"Host with a slash", get("Host: a/b\r\n") + next, {"400"}},
      {"Host with a byte 0xFF", get("Host: a\xff\r\n") + next, {"400"}},
      {"Host with a zone", get("Host: [fe80::1%25eth0]\r\n") + next, {"400"}},
      {"Host with a port not a number", get("Host: a:b\r\n") + next, {"400"}},
      {"bad Host on HTTP/1.0", "GET / HTTP/1.0\r\nHost: a b\r\n\r\n", {"400"}},
      {"folded Host", get("Host: a\r\n Content-Length: 5\r\n") + "hello" + next, {"400"}},
      {"line after the request line begins with a space", get(" Host: a\r\n") + next, {"400"}},
      // Transfer codings.
      {"gzip alone", post("Transfer-Encoding: gzip\r\n") + next, {"400"}},
      {"identity alone", post("Transfer-Encoding: identity\r\n") + next, {"400"}},
      {"empty coding", post("Transfer-Encoding:\r\n") + next, {"400"}},
      {"chunked, gzip", post("Transfer-Encoding: chunked, gzip\r\n") + "0\r\n\r\n", {"400"}},
      {"chunked twice", post("Transfer-Encoding: chunked, chunked\r\n") + "0\r\n\r\n", {"400"}},
      {"gzip, chunked", post("Transfer-Encoding: gzip, chunked\r\n") + "0\r\n\r\n", {"501"}},
      {"gzip then chunked in two fields", post("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"), {"501"}},
  };
  // Each case is framed whole, split once at every inner position, and fed a byte at a time, and
  // it must give the same result each way.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(frame(c.bytes, {}, limits), c.framed);
    for (size_t cut = 1; cut < c.bytes.size(); ++cut) {
      // ASSERT ends the test at the first wrong single cut, instead of reporting every cut that
      // follows.
      ASSERT_EQ(frame(c.bytes, {cut}, limits), c.framed) << "cut at " << cut;
    }
    std::vector<size_t> every;
    for (size_t cut = 1; cut < c.bytes.size(); ++cut) every.push_back(cut);
    EXPECT_EQ(frame(c.bytes, every, limits), c.framed) << "a byte at a time";
  }
}

}  // namespace
}  // namespace tavllm::app
