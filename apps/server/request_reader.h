// The one reader of HTTP/1.1 requests: it alone decides where a request
// starts and ends on a connection, and what its method, target, headers and
// body are. The connection gate and the request threads act on what it
// decided; nothing reads a request a second way.
//
// Bytes are fed as they arrive, split anywhere: the same bytes give the same
// requests and the same refusal whatever the split. Framing follows RFC 9112
// (Boost.Beast's parser) with these rules on top:
// - empty lines (CRLF) before a request line are skipped;
// - each line of the head within `max_line_bytes` (414 for the request line,
//   431 for a header line) and the head within `max_head_bytes` (431),
//   decided as soon as the bytes show it;
// - HTTP/1.0 and HTTP/1.1 only (any other version is 400);
// - HTTP/1.1 requests carry exactly one Host, HTTP/1.0 requests at most one,
//   whose value is a host and an optional port as in a URI (RFC 3986:
//   a registered name, an IPv4 address or a bracketed IPv6 or future
//   address; else 400);
// - a folded header or trailer line (one beginning with a space or a tab) is
//   400;
// - Transfer-Encoding: chunked must be its final coding and appear once,
//   else the body's length is unknown (400); codings before a final chunked
//   are not decoded (501); on an HTTP/1.0 request it is 400;
// - a chunked body is taken in whole lines: each chunk line, within
//   `max_line_bytes` (else 431), must be a hex size with extensions
//   `;name` or `;name=token` or `;name="quoted"`, optional spaces and tabs
//   around ";" and "=" (else 400, decided once the line is whole); the last
//   chunk with its trailer section within `max_head_bytes` (else 431), each
//   trailer line within `max_line_bytes`; trailer fields are dropped;
// - the bytes of a request's chunk lines past their sizes (extensions with
//   their ";" and spaces, and a size's digits past the 16th) and of its
//   trailer lines, line breaks aside, within `max_head_bytes` together
//   (else 400, at the first byte past it);
// - a body within `max_body_bytes` after transfer decoding (else 413, and at
//   once for a declared length or a chunk size over it);
// - an absolute-form target (http://host/path) is reduced to its path and
//   query.
// Every other malformed request (bad Content-Length, Content-Length with
// chunked, control characters or bare line feeds in the head or a chunk
// line, ...) is 400. A refusal ends the connection: nothing after it is
// read as a request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavllm::app {

struct RequestLimits {
  size_t max_head_bytes = 32u << 10;  // request line and headers together
  size_t max_line_bytes = 8192;       // each line of the head, its line break included
  size_t max_body_bytes = 32u << 20;  // after transfer decoding
};

struct HttpRequest {
  std::string method;
  std::string target;  // origin form: the path and the query
  int version = 11;    // 10 or 11
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  // Content-Encoding's codings in the order applied (lower case).
  std::vector<std::string> content_codings;
  std::string body;  // after transfer decoding; still content-coded
  bool has_body = false;    // framed with a length above 0 or chunked
  bool keep_alive = false;  // HTTP/1.1 without "Connection: close"

  // The target without its query.
  std::string_view path() const;
  // The value of the first header called `name` (any case); null if none.
  const std::string* header(std::string_view name) const;
};

class RequestReader {
 public:
  enum class Step {
    kMore,     // every byte given is taken or kept; feed more
    kHead,     // the head is complete and admitted: request() holds it
    kDone,     // the request is complete: take() it
    kRefused,  // status() and detail() say why; the connection ends
  };

  explicit RequestReader(RequestLimits limits = {});
  ~RequestReader();
  RequestReader(RequestReader&&) noexcept;
  RequestReader& operator=(RequestReader&&) noexcept;

  // Reads from the front of `pending` and erases what it consumed; bytes of
  // a later request stay. A call moves the bytes it leaves at most a few
  // times (once in the body, however many chunks it reads), so its cost
  // follows the bytes it reads. After kHead, call again to read the body
  // (kDone at once for a request without one). REQUIRES: the previous step
  // was kMore or kHead.
  Step feed(std::string& pending);

  // The request so far: its head after kHead, all of it after kDone.
  const HttpRequest& request() const;
  // The declared body length, after kHead (nullopt when chunked or none).
  std::optional<uint64_t> content_length() const;
  // The bytes held for the body (its buffer's capacity), and what they
  // become once feed() takes `more` bytes of it: the buffer grows as bytes
  // arrive, geometrically (to twice its capacity, or what the bytes need),
  // never past the declared length or the body cap; nothing is reserved for
  // bytes not sent. Before the body: 0.
  size_t body_capacity(size_t more = 0) const;
  // Moves the complete request out. REQUIRES: the last step was kDone.
  HttpRequest take();

  // After kRefused: the status and the reason in a few words.
  int status() const;
  const std::string& detail() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The reason phrase of a status line ("Not Found" for 404).
std::string_view reason_phrase(int status);

}  // namespace tavllm::app
