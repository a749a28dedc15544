#include "server/request_reader.h"

#include <arpa/inet.h>

#include <algorithm>
// Beast's views are std::string_view (this file is its only user).
#define BOOST_BEAST_USE_STD_STRING_VIEW
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/status.hpp>
#include <cctype>

namespace tavllm::app {
namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;

constexpr size_t kNone = std::string::npos;

// A body read into a string that grows only as its bytes arrive: unlike
// Beast's string_body, no room is reserved for a declared length, so a
// client holds memory only for what it sent. The room is made before each
// put (RequestReader::Impl::make_room); putting only appends.
struct ArrivingBody {
  using value_type = std::string;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      size_t n = 0;
      for (const auto b : beast::buffers_range_ref(buffers)) {
        body_.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      ec = {};
      return n;
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

// The digits of a chunk size that are not counted as its line's extension:
// as many as a 64-bit size takes, so that sizes padded with zeros to any
// fixed width a sender uses are free, and a longer run of zeros is not.
constexpr size_t kSizeDigits = 16;

// The least room a body's buffer is given: past the string's inline
// capacity, so that reserving it on a new string gives exactly that room.
constexpr size_t kMinBodyRoom = 64;

// An absolute-form target (RFC 9112 §3.2.2) reduced to its path and query;
// any other target as it is.
std::string origin_form(std::string_view target) {
  if (target.empty() || target[0] == '/') return std::string(target);
  const size_t scheme_end = target.find("://");
  if (scheme_end == kNone) return std::string(target);
  const std::string_view scheme = target.substr(0, scheme_end);
  if (!beast::iequals(scheme, "http") && !beast::iequals(scheme, "https")) return std::string(target);
  const size_t rest = target.find_first_of("/?", scheme_end + 3);
  if (rest == kNone) return "/";
  if (target[rest] == '?') return "/" + std::string(target.substr(rest));
  return std::string(target.substr(rest));
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The elements of every field called `name`, read as comma-separated lists of
// tokens (empty elements skipped); false when a value is not such a list.
bool token_lists(const http::request<ArrivingBody>& message, http::field name,
                 std::vector<std::string>& out) {
  for (auto it = message.find(name); it != message.end() && it->name() == name; ++it) {
    const http::opt_token_list list{it->value()};
    if (!http::validate_list(list)) return false;
    for (const auto& token : list) out.push_back(lower(token));
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The value of a chunk size's hex `digits`; false when it passes 64 bits.
bool hex_value(std::string_view digits, uint64_t& value) {
  value = 0;
  for (const char c : digits) {
    if (value >> 60 != 0) return false;
    value = value << 4 | static_cast<uint64_t>(is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return true;
}

// Whether `text` has CRLF at `at`. REQUIRES: at <= text.size().
bool crlf_at(std::string_view text, size_t at) {
  return text.size() - at >= 2 && text[at] == '\r' && text[at + 1] == '\n';
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// RFC 9110 §5.6.2: tchar.
bool is_token_char(char c) {
  return is_alpha(c) || is_digit(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != kNone;
}

// RFC 3986: unreserved and sub-delims.
bool is_host_char(char c) {
  return is_alpha(c) || is_digit(c) || std::string_view("-._~!$&'()*+,;=").find(c) != kNone;
}

// RFC 3986 §3.2.2: IPv6address or IPvFuture, the inside of an IP-literal.
bool ip_literal(std::string_view inside) {
  if (!inside.empty() && (inside[0] == 'v' || inside[0] == 'V')) {
    size_t i = 1;
    while (i < inside.size() && is_hex_digit(inside[i])) ++i;
    if (i == 1 || i == inside.size() || inside[i] != '.' || i + 1 == inside.size()) return false;
    return std::all_of(inside.begin() + static_cast<std::ptrdiff_t>(i) + 1, inside.end(),
                       [](char c) { return is_host_char(c) || c == ':'; });
  }
  if (!std::all_of(inside.begin(), inside.end(), [](char c) { return is_hex_digit(c) || c == ':' || c == '.'; })) {
    return false;
  }
  unsigned char address[16];
  return ::inet_pton(AF_INET6, std::string(inside).c_str(), address) == 1;
}

// RFC 9112 §3.2: Host = uri-host [ ":" port ], where uri-host is an
// IP-literal, an IPv4address or a reg-name (percent-encoded octets allowed;
// an IPv4address reads as a reg-name) and port is *DIGIT.
bool valid_host(std::string_view value) {
  size_t end = 0;
  if (!value.empty() && value[0] == '[') {
    end = value.find(']');
    if (end == kNone || !ip_literal(value.substr(1, end - 1))) return false;
    ++end;
  } else {
    for (; end < value.size() && value[end] != ':'; ++end) {
      if (value[end] == '%') {
        if (end + 2 >= value.size() || !is_hex_digit(value[end + 1]) || !is_hex_digit(value[end + 2])) return false;
        end += 2;
      } else if (!is_host_char(value[end])) {
        return false;
      }
    }
  }
  if (end == value.size()) return true;
  return value[end] == ':' && std::all_of(value.begin() + static_cast<std::ptrdiff_t>(end) + 1, value.end(), is_digit);
}

// RFC 9112 §7.1: chunk-size [ chunk-ext ] CRLF, where
//   chunk-ext = *( BWS ";" BWS chunk-ext-name [ BWS "=" BWS chunk-ext-val ] )
//   chunk-ext-name = token, chunk-ext-val = token / quoted-string.
bool valid_chunk_line(std::string_view line) {
  if (line.size() < 2 || line.substr(line.size() - 2) != "\r\n") return false;
  line.remove_suffix(2);
  size_t i = 0;
  while (i < line.size() && is_hex_digit(line[i])) ++i;
  if (i == 0) return false;
  const auto skip_space = [&] {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  };
  const auto token = [&] {
    const size_t from = i;
    while (i < line.size() && is_token_char(line[i])) ++i;
    return i > from;
  };
  // quoted-string = DQUOTE *( qdtext / quoted-pair ) DQUOTE: any byte but
  // controls (HTAB allowed) and DEL, a backslash escaping the next one.
  const auto quoted = [&] {
    const auto text = [](unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); };
    for (++i; i < line.size(); ++i) {
      if (line[i] == '"') {
        ++i;
        return true;
      }
      if (line[i] == '\\') ++i;
      if (i == line.size() || !text(static_cast<unsigned char>(line[i]))) return false;
    }
    return false;
  };
  while (i < line.size()) {
    skip_space();
    if (i == line.size() || line[i] != ';') return false;
    ++i;
    skip_space();
    if (!token()) return false;
    const size_t name_end = i;
    skip_space();
    if (i < line.size() && line[i] == '=') {
      ++i;
      skip_space();
      if (!(i < line.size() && line[i] == '"' ? quoted() : token())) return false;
    } else {
      i = name_end;
    }
  }
  return true;
}

}  // namespace

std::string_view HttpRequest::path() const {
  return std::string_view(target).substr(0, target.find('?'));
}

const std::string* HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (beast::iequals(key, name)) return &value;
  }
  return nullptr;
}

struct RequestReader::Impl {
  enum class Phase { kStart, kHead, kBody, kDone, kRefused };

  RequestLimits limits;
  http::request_parser<ArrivingBody> parser;
  Phase phase = Phase::kStart;
  HttpRequest request;
  int status = 0;
  std::string detail;

  // The head's raw bytes, scanned for the size caps and for where the
  // parser may look. Offsets are into the caller's pending bytes, whose
  // front the parser consumes.
  size_t head_bytes = 0;  // taken by the parser so far
  size_t scanned = 0;
  size_t line_start = 0;
  bool first_line = true;
  char previous[2] = {0, 0};  // the last two bytes scanned, latest first
  size_t line_end = 0;        // past the request line, once its line feed is scanned
  bool line_read = false;     // the parser has taken the request line
  size_t visible = 0;         // bytes the parser may see
  size_t over_at = kNone;     // the first byte past a cap, or of a folded line
  int over_status = 0;
  bool head_scanned = false;  // the blank line that ends the head is scanned

  // A chunked body, framed here in units the parser takes whole: chunk data
  // as it arrives; a chunk line, with the CRLF that ends the data before it,
  // once its line break is in and it is checked; the last chunk with its
  // trailer section once its blank line is in. The parser never stops
  // inside a line then (given part of one, it would scan a quoted extension
  // past the line and charge the chunk's size again at each try, and it
  // asserts on a last chunk given again in pieces).
  enum class Chunk { kLine, kData, kLast };
  Chunk chunk = Chunk::kLine;
  uint64_t data_left = 0;        // of the current chunk, as its line gives its size
  bool after_data = false;       // the next chunk line begins with the CRLF that ends data
  size_t unit_scanned = 0;       // bytes of the unit at the front of the unread bytes scanned
  size_t unit_line = 0;          // where its line being scanned begins
  size_t line_size_digits = 0;   // the hex digits that begin that line (a chunk line's size)
  // The request's bytes of chunk lines past their sizes and of trailer
  // lines so far, line breaks aside: at most max_head_bytes (RFC 9112
  // §7.1.1 has a server limit the extensions it takes).
  size_t extension_bytes = 0;

  explicit Impl(RequestLimits l) : limits(l) {
    // The head cap is ours (scan_caps): the parser's limit counts only the
    // bytes of one call that it has not consumed yet, so it never sees a
    // head fed in pieces whole. It is set where it cannot be reached.
    parser.header_limit(static_cast<std::uint32_t>(std::min<size_t>(limits.max_head_bytes + 1, UINT32_MAX)));
    parser.body_limit(limits.max_body_bytes);
    parser.eager(false);
  }

  Step refuse(int code, std::string why) {
    phase = Phase::kRefused;
    status = code;
    detail = std::move(why);
    return Step::kRefused;
  }

  Step refuse(const beast::error_code& ec) {
    int code = 400;
    if (ec == http::error::body_limit) code = 413;
    if (ec == http::error::header_limit) code = 431;
    return refuse(code, ec.message());
  }

  // Scans the new bytes of the head. The caps: a line longer than
  // max_line_bytes, or a head longer than max_head_bytes, is over at its
  // first byte past the cap. A line after the request line that begins with
  // a space or a tab (a folded line) is refused at that byte. What the
  // parser may see: the request line alone, then whole header lines, each
  // with the byte after its line feed, or up to a blank line. The parser
  // then never stops inside a line, and its verdict on a prefix is its
  // verdict on the whole (given part of a line, it would defer its checks
  // until the end of the head arrives).
  void scan_head(const std::string& pending) {
    const size_t head_room = limits.max_head_bytes - head_bytes;
    for (; over_at == kNone && !head_scanned && scanned < pending.size(); ++scanned) {
      if (scanned >= head_room || scanned - line_start >= limits.max_line_bytes) {
        over_at = scanned;
        over_status = scanned - line_start >= limits.max_line_bytes && first_line ? 414 : 431;
        break;
      }
      const char byte = pending[scanned];
      if (previous[0] == '\n' && (byte == ' ' || byte == '\t')) {
        over_at = scanned;
        over_status = 400;
        break;
      }
      if (previous[0] == '\n') visible = scanned + 1;
      if (previous[1] == '\n' && previous[0] == '\r' && byte == '\n') {
        visible = scanned + 1;
        head_scanned = true;
      }
      if (byte == '\n') {
        if (first_line) line_end = scanned + 1;
        line_start = scanned + 1;
        first_line = false;
      }
      previous[1] = previous[0];
      previous[0] = byte;
    }
  }

  void consume(std::string& pending, size_t n) {
    pending.erase(0, n);
    scanned -= n;
    visible = visible > n ? visible - n : 0;
    line_end = line_end > n ? line_end - n : 0;
    line_start = line_start > n ? line_start - n : 0;
    if (over_at != kNone) over_at -= n;
  }

  Step read_head(std::string& pending) {
    if (phase == Phase::kStart) {
      size_t blank = 0;
      while (pending.size() - blank >= 2 && pending.compare(blank, 2, "\r\n") == 0) blank += 2;
      pending.erase(0, blank);
      if (pending.empty() || pending == "\r") return Step::kMore;
      phase = Phase::kHead;
    }
    scan_head(pending);
    beast::error_code ec;
    if (!line_read && line_end > 0) {
      // The request line is whole: the parser takes it or refuses it.
      const size_t used = parser.put(boost::asio::buffer(pending.data(), line_end), ec);
      if (ec && ec != http::error::need_more) return refuse(ec);
      if (used != line_end) return refuse(400, "bad request line");
      head_bytes += used;
      consume(pending, used);
      line_read = true;
    }
    if (line_read && visible > 0) {
      const size_t used = parser.put(boost::asio::buffer(pending.data(), visible), ec);
      if (ec && ec != http::error::need_more) return refuse(ec);
      head_bytes += used;
      consume(pending, used);
    }
    if (!parser.is_header_done()) {
      if (over_at != kNone) {
        return refuse(over_status, over_status == 400   ? "a folded header line"
                                   : over_status == 414 ? "request line too long"
                                                        : "head too large");
      }
      return Step::kMore;
    }
    return admit_head();
  }

  Step admit_head() {
    const auto& message = parser.get();
    request.method = std::string(message.method_string());
    request.target = origin_form(message.target());
    request.version = static_cast<int>(message.version());
    for (const auto& field : message) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    const size_t hosts = message.count(http::field::host);
    if (hosts > 1 || (request.version == 11 && hosts == 0)) return refuse(400, "a request has one Host");
    if (hosts == 1 && !valid_host(message[http::field::host])) return refuse(400, "bad Host");
    if (message.count(http::field::transfer_encoding) > 0) {
      if (request.version == 10) return refuse(400, "Transfer-Encoding in an HTTP/1.0 request");
      // The body's length is known only when chunked is the final coding,
      // applied once (RFC 9112 §6.3); the codings before it are not ours.
      std::vector<std::string> codings;
      if (!token_lists(message, http::field::transfer_encoding, codings) || codings.empty() ||
          std::count(codings.begin(), codings.end(), "chunked") != 1 || codings.back() != "chunked" ||
          !parser.chunked()) {
        return refuse(400, "chunked is not the final transfer coding");
      }
      if (codings.size() > 1) return refuse(501, "unknown transfer coding");
    }
    if (!token_lists(message, http::field::content_encoding, request.content_codings)) {
      return refuse(400, "bad Content-Encoding");
    }
    const auto length = parser.content_length();
    request.has_body = parser.chunked() || (length && *length > 0);
    request.keep_alive = request.version == 11 && parser.keep_alive();
    phase = Phase::kBody;
    parser.eager(true);
    return Step::kHead;
  }

  // The body's room once `more` bytes are fed: what it holds, or when
  // that is too little, twice as much or what the bytes need, at most the
  // declared length (else the body cap), at least kMinBodyRoom.
  size_t body_room(size_t more) const {
    if (phase != Phase::kBody || !request.has_body) return 0;
    const std::string& body = parser.get().body();
    const size_t limit = parser.content_length().value_or(limits.max_body_bytes);
    const size_t need = body.size() + std::min(more, limit - std::min(limit, body.size()));
    if (need <= body.capacity()) return body.capacity();
    return std::max(std::min(std::max(need, 2 * body.capacity()), limit), kMinBodyRoom);
  }

  // Grows the body's buffer to body_room(more) before the parser appends to
  // it: the parser's puts then never reallocate, so the body holds no more
  // than a caller was told it would.
  void make_room(size_t more) {
    const size_t room = body_room(more);
    std::string& body = parser.get().body();
    if (room <= body.capacity()) return;
    std::string grown;
    grown.reserve(room);
    grown.append(body);
    body.swap(grown);
  }

  // Reads the body from the front of `pending`. What the parser takes is
  // passed by an offset and erased once on the way out, so that a chunk
  // costs the same whatever the bytes behind it.
  Step read_body(std::string& pending) {
    size_t front = 0;
    const Step step = parser.chunked() ? read_chunks_at(pending, front) : read_length_at(pending, front);
    pending.erase(0, front);
    return step;
  }

  // A body of a declared length, from `pending`'s byte `front`, which it
  // moves past what the parser takes.
  Step read_length_at(std::string_view pending, size_t& front) {
    while (!parser.is_done()) {
      if (front == pending.size()) return Step::kMore;
      beast::error_code ec;
      const size_t used = parser.put(boost::asio::buffer(pending.data() + front, pending.size() - front), ec);
      front += used;
      if (ec && ec != http::error::need_more) return refuse(ec);
      if (used == 0) return Step::kMore;
    }
    return body_done();
  }

  // A chunked body, from `pending`'s byte `front`, which it moves past what
  // the parser takes. The units framed here, as many as the bytes hold
  // whole (and the data of a chunk as far as it has arrived), go to the
  // parser in one call, which takes them all. A refusal found while framing
  // comes after the parser's verdict on the units before it, as if each
  // unit had been given alone.
  Step read_chunks_at(std::string_view pending, size_t& front) {
    size_t framed = 0;  // past `front`
    bool last = false;
    while (!last && front + framed < pending.size()) {
      const std::string_view rest = pending.substr(front + framed);
      if (chunk == Chunk::kData) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(rest.size(), data_left));
        framed += n;
        data_left -= n;
        if (data_left == 0) {
          chunk = Chunk::kLine;
          after_data = true;
        }
        continue;
      }
      const size_t unit = scan_chunk_unit(rest);
      if (unit == 0) break;  // more bytes needed, or refused
      framed += unit;
      start_unit_line(0);
      unit_scanned = 0;
      if (chunk == Chunk::kLast) {
        last = true;
      } else {
        chunk = Chunk::kData;  // its size is never 0
      }
    }
    if (framed > 0) {
      beast::error_code ec;
      const size_t used = parser.put(boost::asio::buffer(pending.data() + front, framed), ec);
      front += used;
      if (ec && ec != http::error::need_more) return refuse(ec);
      if (used != framed || last != parser.is_done()) return refuse(400, "bad chunk");
    }
    if (phase == Phase::kRefused) return Step::kRefused;
    return last ? body_done() : Step::kMore;
  }

  Step body_done() {
    request.body = std::move(parser.get().body());
    phase = Phase::kDone;
    return Step::kDone;
  }

  // The unit's line being scanned begins at `at`.
  void start_unit_line(size_t at) {
    unit_line = at;
    line_size_digits = 0;
  }

  // Scans the chunk line or the last chunk at the front of `pending` and
  // returns its length once it is whole and checked (a chunk line's size
  // then in data_left), or 0 (more bytes needed, or refused). Caps and
  // checks are decided at the byte that shows them: a chunk line or a
  // trailer line longer than max_line_bytes is 431, and so is a last chunk
  // with its trailer section longer than max_head_bytes; the bytes of the
  // request's chunk lines past their sizes and of its trailer lines, line
  // breaks aside, more than max_head_bytes together: 400; a line not ended
  // by CRLF, a chunk line that is not one, a size past 64 bits, a folded
  // trailer line, data not followed by CRLF: 400.
  size_t scan_chunk_unit(std::string_view pending) {
    if (chunk == Chunk::kLine && unit_scanned == 0) {
      if (const size_t end = plain_chunk_line(pending); end > 0) return end;
    }
    if (after_data && unit_line == 0) {
      for (; unit_scanned < 2 && unit_scanned < pending.size(); ++unit_scanned) {
        if (pending[unit_scanned] != "\r\n"[unit_scanned]) {
          refuse(400, "chunk data not followed by CRLF");
          return 0;
        }
      }
      if (unit_scanned < 2) return 0;
      start_unit_line(2);
    }
    const size_t unit_start = after_data ? 2 : 0;
    // Scanned in a local, kept in unit_scanned when more bytes are needed.
    size_t at = unit_scanned;
    for (; at < pending.size(); ++at) {
      if (at - unit_line >= limits.max_line_bytes) {
        refuse(431, chunk == Chunk::kLast ? "trailer line too long" : "chunk line too long");
        return 0;
      }
      if (chunk == Chunk::kLast && at - unit_start >= limits.max_head_bytes) {
        refuse(431, "trailer section too large");
        return 0;
      }
      const char byte = pending[at];
      if (chunk == Chunk::kLast && at == unit_line && (byte == ' ' || byte == '\t')) {
        refuse(400, "a folded trailer line");
        return 0;
      }
      if (counts_as_extension(byte, at) && ++extension_bytes > limits.max_head_bytes) {
        refuse(400, "chunk extensions and trailers too large");
        return 0;
      }
      if (byte != '\n') continue;
      const std::string_view line(pending.data() + unit_line, at + 1 - unit_line);
      if (chunk == Chunk::kLine) {
        if (!valid_chunk_line(line)) {
          refuse(400, "bad chunk line");
          return 0;
        }
        if (!hex_value(line.substr(0, line_size_digits), data_left)) {
          refuse(400, "chunk size too large");
          return 0;
        }
        if (data_left > 0) return at + 1;
        chunk = Chunk::kLast;
      } else if (line == "\r\n") {
        return at + 1;
      } else if (line.size() < 2 || line[line.size() - 2] != '\r') {
        refuse(400, "trailer line not ended by CRLF");
        return 0;
      }
      start_unit_line(at + 1);
    }
    unit_scanned = at;
    return 0;
  }

  // The most common unit, whole at the front of `pending`: a chunk line
  // that is a size of at most kSizeDigits digits, not 0, then CRLF (after
  // the CRLF that ends the data before it). Returns its length with the
  // size in data_left, as scanning it byte by byte would; 0 for any other
  // unit (or one not whole yet), which that scan then reads.
  size_t plain_chunk_line(std::string_view pending) {
    size_t at = 0;
    if (after_data) {
      if (!crlf_at(pending, 0)) return 0;
      at = 2;
    }
    const size_t size_at = at;
    while (at < pending.size() && at - size_at < kSizeDigits && is_hex_digit(pending[at])) ++at;
    if (at - size_at + 2 > limits.max_line_bytes || !crlf_at(pending, at)) return 0;
    hex_value(pending.substr(size_at, at - size_at), data_left);  // kSizeDigits at most: within 64 bits
    return data_left > 0 ? at + 2 : 0;
  }

  // Whether `byte`, at `at` in the unit, counts against the cap on
  // extensions and trailers: any byte of a chunk line past its size's first
  // kSizeDigits digits, or of a trailer line, but a line break's.
  bool counts_as_extension(char byte, size_t at) {
    if (chunk == Chunk::kLine && at - unit_line == line_size_digits && is_hex_digit(byte)) {
      return ++line_size_digits > kSizeDigits;
    }
    return byte != '\r' && byte != '\n';
  }
};

RequestReader::RequestReader(RequestLimits limits) : impl_(std::make_unique<Impl>(limits)) {}
RequestReader::~RequestReader() = default;
RequestReader::RequestReader(RequestReader&&) noexcept = default;
RequestReader& RequestReader::operator=(RequestReader&&) noexcept = default;

RequestReader::Step RequestReader::feed(std::string& pending) {
  switch (impl_->phase) {
    case Impl::Phase::kStart:
    case Impl::Phase::kHead: return impl_->read_head(pending);
    case Impl::Phase::kBody: impl_->make_room(pending.size()); return impl_->read_body(pending);
    case Impl::Phase::kDone: return Step::kDone;
    case Impl::Phase::kRefused: return Step::kRefused;
  }
  return Step::kRefused;
}

const HttpRequest& RequestReader::request() const { return impl_->request; }

std::optional<uint64_t> RequestReader::content_length() const {
  if (!impl_->parser.is_header_done()) return std::nullopt;
  const auto length = impl_->parser.content_length();
  return length ? std::optional<uint64_t>(*length) : std::nullopt;
}

size_t RequestReader::body_capacity(size_t more) const { return impl_->body_room(more); }

HttpRequest RequestReader::take() { return std::move(impl_->request); }

std::string_view reason_phrase(int status) {
  const auto phrase = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
  return std::string_view(phrase.data(), phrase.size());
}

int RequestReader::status() const { return impl_->status; }

const std::string& RequestReader::detail() const { return impl_->detail; }

}  // namespace tavllm::app
