/*
 * Entry point for image decoding. It checks the byte count, then picks a decoder from the file's
 * leading bytes. It also holds the shared size check that each decoder calls before it allocates
 * pixels.
 */
#include "promptcraft/image_decode.h"

#include <climits>
#include <string>

#include "core/errors.h"
#include "promptcraft/image_formats.h"

namespace tavllm::promptcraft {

// Zero on either side is refused first, so an empty image never reaches the pixel-count limit
// test.
void check_image_size(uint64_t width, uint64_t height) {
  if (width == 0 || height == 0) {
    throw ValueError("image has no pixels (" + std::to_string(width) + "x" + std::to_string(height) + ")");
  }
  const uint64_t pixels = width * height;
  if (width > kMaxImagePixels || height > kMaxImagePixels || pixels > kMaxImagePixels) {
    throw ValueError("Image size (" + std::to_string(pixels) + " pixels) exceeds limit of " +
                     std::to_string(kMaxImagePixels) + " pixels");
  }
}

RgbImage decode_image(std::string_view bytes) {
  // Every length must fit an int, the count that read_bytes hands back to giflib.
  if (bytes.size() > static_cast<size_t>(INT_MAX)) {
    throw ValueError("image data too large (" + std::to_string(bytes.size()) + " bytes)");
  }
  if (is_gif(bytes)) return decode_gif(bytes);
  if (is_jpeg(bytes)) return decode_jpeg(bytes);
  // Anything that is neither GIF nor JPEG goes to stb_image, whose decoder refuses bytes it does
  // not recognise.
  return decode_with_stb(bytes);
}

}  // namespace tavllm::promptcraft
