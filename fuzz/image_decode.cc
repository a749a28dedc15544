// decode_image on any bytes: a DecodingError or ValueError, or an RGB image
// of the size its record states, not empty and within the pixel limit, and
// no larger than its bytes can describe (truncated data is an error, never
// an image padded out to the size its header claims). Decoding is
// deterministic.
#include "core/errors.h"
#include "promptcraft/image_decode.h"
#include "support/fuzz_support.h"

using namespace tavllm;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes = fuzz::as_text(data, size);
  RgbImage image;
  try {
    image = promptcraft::decode_image(bytes);
  } catch (const DecodingError&) {
    return 0;
  } catch (const ValueError&) {
    return 0;
  } catch (const Error& e) {
    fuzz::fail(std::string("decode_image threw ") + e.kind(), e.what());
  } catch (...) {
    fuzz::fail_on_foreign_exception();
  }
  FUZZ_CHECK(image.height > 0 && image.width > 0, "empty image");
  FUZZ_CHECK(image.height * image.width <= promptcraft::kMaxImagePixels, "over the pixel limit");
  FUZZ_CHECK(image.data.size() == image.height * image.width * 3, "pixel buffer size");
  // The densest honest encodings: deflate expands one byte to at most 1,032,
  // of 1-bit pixels (PNG), and a JPEG needs a DC code of at least one bit per
  // 8 x 8 block. Binary PNM stores each pixel in at least one byte. A GIF may
  // declare a screen far larger than its frames, so it is exempt.
  const uint64_t pixels = uint64_t{image.height} * image.width;
  const bool pnm = size >= 2 && data[0] == 'P' && (data[1] == '5' || data[1] == '6');
  const bool gif = bytes.substr(0, 4) == "GIF8";
  FUZZ_CHECK(!pnm || pixels <= size, "binary PNM larger than its bytes");
  FUZZ_CHECK(gif || pixels <= uint64_t{8} * 1032 * size, "image larger than its bytes can encode");
  FUZZ_CHECK(promptcraft::decode_image(bytes) == image, "decoding is not deterministic");
  return 0;
}
