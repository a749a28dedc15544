// decode_image on any bytes: a DecodingError or ValueError, or an RGB image
// of the size its record states, not empty and within the pixel limit.
// Decoding is deterministic.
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
  FUZZ_CHECK(promptcraft::decode_image(bytes) == image, "decoding is not deterministic");
  return 0;
}
