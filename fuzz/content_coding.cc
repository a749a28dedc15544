// The server's decoder of compressed request bodies on any bytes. Input: one
// byte that picks the codings, two that pick the cap, then the body. The cap:
// below 0x8000 the two bytes' value (0 included); else 64 or 128 KiB (the
// first byte's low bit), give or take 128 (the second byte, signed): the
// decoders fill their output 64 KiB at a time.
//
// Whatever the bytes, decoding returns at most the cap or refuses with 400
// (not decodable), 413 (past the cap) or 415 (unknown coding); identity
// gives the body back within the cap and 413 past it; the same bytes
// compressed with gzip (or zlib), or cut in two and each part compressed as
// a gzip member of its own, decode to themselves when they fit the cap, and
// are refused with 413 when they do not; and a byte after the last member
// or the zlib stream is 400 when the body fits. The body repeated to exactly
// the cap decodes to itself as a zlib stream, and as a gzip member followed
// by an empty one; a member of one byte more after them is 413.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "server/api_error.h"
#include "server/content_coding.h"
#include "support/fuzz_support.h"

using namespace tavllm;

namespace {

std::string compress_zlib(const std::string& in, bool gzip, int level = Z_DEFAULT_COMPRESSION) {
  z_stream stream{};
  if (deflateInit2(&stream, level, Z_DEFLATED, gzip ? 15 + 16 : 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    std::abort();
  }
  std::string out(deflateBound(&stream, in.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  stream.avail_in = static_cast<uInt>(in.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// The status decode_content refused with, or 0 when it decoded into `out`.
int decode(const std::string& body, const std::vector<std::string>& codings, size_t cap, std::string& out) {
  try {
    out = app::decode_content(body, codings, cap);
    return 0;
  } catch (const app::ApiError& e) {
    return e.status();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  static const char* const kCodings[] = {"gzip", "deflate", "br", "identity", "x-gzip", "compress"};
  const uint8_t pick = data[0];
  const std::vector<std::string> codings{kCodings[pick % 6], kCodings[(pick / 6) % 6]};
  const size_t cap = data[1] < 0x80 ? (size_t{data[1]} << 8 | data[2])
                                    : static_cast<size_t>((int64_t{data[1] & 1} + 1) * (64 << 10) + static_cast<int8_t>(data[2]));
  const std::string body(fuzz::as_text(data + 3, size - 3));

  std::string out;
  const int status = decode(body, codings, cap, out);
  FUZZ_CHECK(status == 0 || status == 400 || status == 413 || status == 415, body);
  if (status == 0) FUZZ_CHECK(out.size() <= cap, body);

  FUZZ_CHECK(decode(body, {"identity"}, SIZE_MAX, out) == 0 && out == body, body);
  const int identity = decode(body, {"identity"}, cap, out);
  FUZZ_CHECK(body.size() <= cap ? identity == 0 && out == body : identity == 413, body);

  const bool fits = body.size() <= cap;
  for (const bool gzip : {true, false}) {
    const std::string packed = compress_zlib(body, gzip);
    const char* coding = gzip ? "gzip" : "deflate";
    const int round = decode(packed, {coding}, cap, out);
    FUZZ_CHECK(fits ? round == 0 && out == body : round == 413, body);
    const int trailed = decode(packed + body.substr(0, 1) + "\x1f", {coding}, cap, out);
    FUZZ_CHECK(trailed == (fits ? 400 : 413), body);
  }
  const size_t cut = body.empty() ? 0 : data[size - 1] % (body.size() + 1);
  const std::string members = compress_zlib(body.substr(0, cut), true) + compress_zlib(body.substr(cut), true);
  const int joined = decode(members, {"x-gzip"}, cap, out);
  FUZZ_CHECK(fits ? joined == 0 && out == body : joined == 413, body);
  const int streams = decode(compress_zlib(body.substr(0, cut), false) + compress_zlib(body.substr(cut), false),
                             {"deflate"}, cap, out);
  FUZZ_CHECK(streams == (cut <= cap ? 400 : 413), body);

  if (body.empty()) return 0;
  std::string exact;
  exact.reserve(cap);
  while (exact.size() < cap) exact.append(body, 0, std::min(body.size(), cap - exact.size()));
  FUZZ_CHECK(decode(compress_zlib(exact, false, Z_BEST_SPEED), {"deflate"}, cap, out) == 0 && out == exact, body);
  const std::string at_cap = compress_zlib(exact, true, Z_BEST_SPEED) + compress_zlib("", true);
  FUZZ_CHECK(decode(at_cap, {"gzip"}, cap, out) == 0 && out == exact, body);
  FUZZ_CHECK(decode(at_cap + compress_zlib(body.substr(0, 1), true), {"gzip"}, cap, out) == 413, body);
  return 0;
}
