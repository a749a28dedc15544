// The decoder of compressed request bodies on its own: members in sequence,
// bytes after a stream, and the cap whatever the codings, reached exactly
// or passed by a byte.
#include "server/content_coding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compressed.h"
#include "server/api_error.h"

namespace tavllm::app {
namespace {

// decode_content undoes `codings` last to first, as the Brotli and gzip cases show. It either
// returns the text or throws ApiError: 413 past the cap, 400 for a malformed body or bytes after
// the last stream, 415 for an unknown coding.
TEST(ContentCoding, DecodesWithinTheCapOrRefuses) {
  // The bomb case is held to this cap too: a megabyte of spaces compresses small yet decodes to
  // 1048576 bytes, refused with 413.
  constexpr size_t kCap = 64;
  const std::string fits(kCap, 'f');
  // Passes the cap by exactly one byte.
  const std::string over(kCap + 1, 'o');
  const std::string one = gzip_member("hello ");
  const std::string two = gzip_member("world");
  // Brotli bytes cut after the third and wrapped in two gzip members, so the Brotli decoder sees a
  // whole stream only after gzip has joined the members.
  const std::string squeezed = brotli_stream("hello");
  // Decoders fill their output 64 KiB at a time: at a cap of a multiple of
  // that, a body that ends at the cap fills the output exactly.
  constexpr size_t kBlockCap = 128u << 10;
  // 131072 bytes; `block.substr(1)` plus "b" reaches that exactly, and the trailing "!" is then
  // the one byte past it.
  const std::string block(kBlockCap, 'b');
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::string> codings;
    int status;        // 0: decoded to `text`
    std::string text;
    // Only the block cases and the cap-of-0 cases set their own cap.
    size_t cap = kCap;
  };
  // gzip takes members back to back, empty ones included, but deflate and br take one stream only.
  // Whatever follows the last complete stream, even zeros or a bare gzip header, is refused with
  // 400.
  const std::vector<Case> cases = {
      {"no coding at the cap", fits, {}, 0, fits},
      {"no coding past the cap", over, {}, 413, ""},
      {"identity at the cap", fits, {"identity"}, 0, fits},
      {"identity past the cap", over, {"identity"}, 413, ""},
      {"identity twice past the cap", over, {"identity", "identity"}, 413, ""},
      {"one member", one, {"gzip"}, 0, "hello "},
      {"two members", one + two, {"gzip"}, 0, "hello world"},
      {"two members, x-gzip", one + two, {"x-gzip"}, 0, "hello world"},
      {"an empty member between", one + gzip_member("") + two, {"gzip"}, 0, "hello world"},
      {"members together past the cap", gzip_member(fits) + gzip_member("!"), {"gzip"}, 413, ""},
      {"a member and garbage", one + "xyz", {"gzip"}, 400, ""},
      {"a member and zeros", one + std::string(8, '\0'), {"gzip"}, 400, ""},
      {"a member and a cut member", one + two.substr(0, two.size() - 1), {"gzip"}, 400, ""},
      {"a member and a gzip header", one + two.substr(0, 10), {"gzip"}, 400, ""},
      {"a member and a zlib stream", one + zlib_stream("world"), {"gzip"}, 400, ""},
      {"a zlib stream as gzip", zlib_stream("hello"), {"gzip"}, 400, ""},
      {"empty as gzip", "", {"gzip"}, 400, ""},
      {"one zlib stream", zlib_stream("hello"), {"deflate"}, 0, "hello"},
      {"a zlib stream and a byte", zlib_stream("hello") + "x", {"deflate"}, 400, ""},
      {"two zlib streams", zlib_stream("hello") + zlib_stream("world"), {"deflate"}, 400, ""},
      {"a gzip member as deflate", one, {"deflate"}, 400, ""},
      {"one Brotli stream", brotli_stream("hello"), {"br"}, 0, "hello"},
      {"a Brotli stream and a byte", brotli_stream("hello") + "x", {"br"}, 400, ""},
      {"a bomb", gzip_member(std::string(1 << 20, ' ')), {"gzip"}, 413, ""},
      {"Brotli split over two members", gzip_member(squeezed.substr(0, 3)) + gzip_member(squeezed.substr(3)), {"br", "gzip"}, 0,
       "hello"},
      {"an unknown coding", "hello", {"gzip", "compress"}, 415, ""},
      // Members and streams that end exactly at the cap.
      {"a member at the cap, then empty members", gzip_member(block) + gzip_member("") + gzip_member(""), {"gzip"}, 0,
       block, kBlockCap},
      {"members at the cap, then a byte more", gzip_member(block.substr(1)) + gzip_member("b") + gzip_member("!"),
       {"gzip"}, 413, "", kBlockCap},
      {"a zlib stream at the cap", zlib_stream(block), {"deflate"}, 0, block, kBlockCap},
      {"a Brotli stream at the cap", brotli_stream(block), {"br"}, 0, block, kBlockCap},
      {"a Brotli stream past the cap", brotli_stream(block + "!"), {"br"}, 413, "", kBlockCap},
      {"gzip inside Brotli at the cap", brotli_stream(gzip_member(block) + gzip_member("")), {"gzip", "br"}, 0, block,
       kBlockCap},
      {"an empty member under a cap of 0", gzip_member("") + gzip_member(""), {"gzip"}, 0, "", 0},
      {"an empty Brotli stream under a cap of 0", brotli_stream(""), {"br"}, 0, "", 0},
      {"nothing under a cap of 0", "", {"identity"}, 0, "", 0},
      {"a byte under a cap of 0", gzip_member("!"), {"gzip"}, 413, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A case expecting a refusal that decodes fails on EXPECT_EQ(c.status, 0); one expecting text
    // that throws fails on the status compare.
    try {
      const std::string text = decode_content(c.body, c.codings, c.cap);
      EXPECT_EQ(c.status, 0);
      EXPECT_EQ(text, c.text);
    } catch (const ApiError& e) {
      EXPECT_EQ(e.status(), c.status) << e.what();
    }
  }
}

}  // namespace
}  // namespace tavllm::app
