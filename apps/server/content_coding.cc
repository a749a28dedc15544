#include "server/content_coding.h"

#include <brotli/decode.h>
#include <zlib.h>

#include <algorithm>
#include <cassert>
#include <limits>
#include <memory>

#include "server/api_error.h"

namespace tavllm::app {
namespace {

constexpr size_t kOutChunk = 64u << 10;

[[noreturn]] void undecodable(const std::string& coding) {
  throw ApiError(400, "The request body is not valid " + coding + " data.");
}

// Gives a decoder's output room for more, up to one byte past the cap: a
// decoder whose output reached the cap exactly is called again, and may
// still end there (its stream's end, empty members after it), while a byte
// past the cap is seen as such. REQUIRES: the output is full and within
// the cap (the callers refuse it past the cap before).
void grow(std::string& out, size_t max_bytes) {
  assert(out.size() <= max_bytes);
  out.resize(out.size() + std::min(kOutChunk - 1, max_bytes - out.size()) + 1);
}

// "gzip" and "x-gzip": one or more gzip members, decoded one after another
// into one body (a sequence of members is a gzip file too); "deflate": one
// zlib stream. Bytes after the last whole member or the stream are refused.
std::string inflate_body(const std::string& in, const std::string& coding, size_t max_bytes) {
  const bool gzip = coding != "deflate";
  z_stream stream{};
  if (inflateInit2(&stream, gzip ? 15 + 16 : 15) != Z_OK) {
    throw ApiError(500, "Cannot start a zlib decoder.", "server_error");
  }
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&stream, inflateEnd);
  // zlib takes at most a uInt of input at a time.
  size_t offered = 0;
  auto offer = [&] {
    if (stream.avail_in != 0 || offered == in.size()) return;
    const size_t n = std::min<size_t>(in.size() - offered, std::numeric_limits<uInt>::max());
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + offered));
    stream.avail_in = static_cast<uInt>(n);
    offered += n;
  };
  std::string out;
  size_t used = 0;
  for (;;) {
    offer();
    if (used == out.size()) grow(out, max_bytes);
    stream.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    stream.avail_out = static_cast<uInt>(out.size() - used);
    const int rc = inflate(&stream, Z_NO_FLUSH);
    used = out.size() - stream.avail_out;
    if (used > max_bytes) throw ApiError(413, "The request body is too large.");
    if (rc == Z_STREAM_END) {
      offer();
      if (stream.avail_in == 0) break;
      if (!gzip) undecodable(coding);
      // The next member: its header is checked like the first one's.
      if (inflateReset(&stream) != Z_OK) undecodable(coding);
      continue;
    }
    if (rc != Z_OK && !(rc == Z_BUF_ERROR && stream.avail_out == 0)) undecodable(coding);
  }
  out.erase(used);
  return out;
}

std::string unbrotli_body(const std::string& in, size_t max_bytes) {
  std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!state) throw ApiError(500, "Cannot start a Brotli decoder.", "server_error");
  size_t available_in = in.size();
  const uint8_t* next_in = reinterpret_cast<const uint8_t*>(in.data());
  std::string out;
  size_t used = 0;
  for (;;) {
    if (used == out.size()) grow(out, max_bytes);
    size_t available_out = out.size() - used;
    uint8_t* next_out = reinterpret_cast<uint8_t*>(out.data() + used);
    const BrotliDecoderResult rc =
        BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    used = out.size() - available_out;
    if (used > max_bytes) throw ApiError(413, "The request body is too large.");
    if (rc == BROTLI_DECODER_RESULT_SUCCESS) break;
    if (rc != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) undecodable("br");
  }
  if (available_in != 0) undecodable("br");
  out.erase(used);
  return out;
}

}  // namespace

std::string decode_content(std::string body, const std::vector<std::string>& codings, size_t max_bytes) {
  for (auto it = codings.rbegin(); it != codings.rend(); ++it) {
    if (*it == "identity") continue;
    if (*it == "gzip" || *it == "x-gzip" || *it == "deflate") {
      body = inflate_body(body, *it, max_bytes);
    } else if (*it == "br") {
      body = unbrotli_body(body, max_bytes);
    } else {
      throw ApiError(415, "Unsupported Content-Encoding: " + *it + ".");
    }
  }
  // Each decoder stops at the cap; a body none decoded is held to it too.
  if (body.size() > max_bytes) throw ApiError(413, "The request body is too large.");
  return body;
}

}  // namespace tavllm::app
