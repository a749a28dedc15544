// The server's reader of requests on any bytes. Input: two bytes that set
// the caps (whole head 16 to 1036 bytes, one line 8 to 263, body 64 to
// 4144), then the bytes a client sent on one connection.
//
// The same bytes are framed the same whether they arrive whole or split at
// any point: the same requests (method, target, headers, body) in the same
// order, then the same refusal or none. What is framed keeps the rules: a
// version 1.0 or 1.1, one Host on HTTP/1.1 and no user info, path, quote,
// space or byte outside ASCII in it, no line break in a header (a folded
// line is refused), a body within its cap, a refusal of a known status.
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "server/request_reader.h"
#include "support/fuzz_support.h"

using namespace tavllm;

namespace {

// One decision of the reader: a request, or the refusal that ends the
// connection (status set).
struct Framed {
  int status = 0;
  std::string method{};
  std::string target{};
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  bool keep_alive = false;

  bool operator==(const Framed&) const = default;
};

// Feeds `bytes` in pieces ending at each of `cuts` (ascending) and at the end.
std::vector<Framed> frame(const std::string& bytes, const std::vector<size_t>& cuts, const app::RequestLimits& limits) {
  std::vector<Framed> out;
  app::RequestReader reader(limits);
  std::string pending;
  size_t at = 0;
  std::vector<size_t> ends = cuts;
  ends.push_back(bytes.size());
  for (const size_t end : ends) {
    pending.append(bytes, at, end - at);
    at = end;
    for (;;) {
      const app::RequestReader::Step step = reader.feed(pending);
      if (step == app::RequestReader::Step::kMore) break;
      if (step == app::RequestReader::Step::kHead) continue;
      if (step == app::RequestReader::Step::kRefused) {
        out.push_back(Framed{.status = reader.status()});
        return out;
      }
      app::HttpRequest request = reader.take();
      out.push_back(Framed{.method = request.method,
                           .target = request.target,
                           .headers = request.headers,
                           .body = request.body,
                           .keep_alive = request.keep_alive});
      FUZZ_CHECK(request.version == 10 || request.version == 11, bytes);
      size_t hosts = 0;
      for (const auto& [name, value] : request.headers) {
        std::string lower = name;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        hosts += lower == "host";
        FUZZ_CHECK(value.find_first_of("\r\n") == std::string::npos, bytes);
        if (lower == "host") {
          for (const char c : value) {
            FUZZ_CHECK(c > ' ' && c < 0x7f && std::string_view("@/?#\"\\").find(c) == std::string_view::npos, bytes);
          }
        }
      }
      FUZZ_CHECK(request.version == 10 ? hosts <= 1 : hosts == 1, bytes);
      FUZZ_CHECK(request.body.size() <= limits.max_body_bytes, bytes);
      FUZZ_CHECK(!request.method.empty() && !request.target.empty(), bytes);
      reader = app::RequestReader(limits);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const app::RequestLimits limits{.max_head_bytes = 16 + data[0] * 4u,
                                  .max_line_bytes = 8u + data[1],
                                  .max_body_bytes = 64 + data[0] * 16u};
  const std::string bytes(fuzz::as_text(data + 2, size - 2));
  const std::vector<Framed> whole = frame(bytes, {}, limits);
  for (const Framed& f : whole) {
    FUZZ_CHECK(f.status == 0 || f.status == 400 || f.status == 413 || f.status == 414 || f.status == 431 ||
                   f.status == 501,
               bytes);
  }
  // Split once at several points, and byte by byte for short inputs.
  for (size_t cut = 1; cut < bytes.size(); cut += 1 + bytes.size() / 16) {
    FUZZ_CHECK(frame(bytes, {cut}, limits) == whole, bytes);
  }
  if (bytes.size() <= 512) {
    std::vector<size_t> every;
    for (size_t cut = 1; cut < bytes.size(); ++cut) every.push_back(cut);
    FUZZ_CHECK(frame(bytes, every, limits) == whole, bytes);
  }
  return 0;
}
