#include "promptcraft/image_decode.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include "core/errors.h"
#include "promptcraft/image_formats.h"

// stb_image is compiled here and only here. STB_IMAGE_STATIC keeps its
// symbols inside this translation unit, so no other copy of stb in the
// process (llama.cpp carries one) can clash with it. We only ever decode from
// memory.
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_NO_STDIO
#define STBI_NO_HDR
#include <stb_image.h>

namespace tavllm::promptcraft {
namespace {

struct StbiFree {
  void operator()(stbi_uc* p) const noexcept { stbi_image_free(p); }
};

std::string failure_reason() {
  const char* reason = stbi_failure_reason();
  return reason != nullptr ? reason : "unknown error";
}

}  // namespace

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
  if (bytes.size() > static_cast<size_t>(INT_MAX)) {
    throw ValueError("image data too large (" + std::to_string(bytes.size()) + " bytes)");
  }
  if (is_gif(bytes)) return decode_gif(bytes);
  if (is_jpeg(bytes)) return decode_jpeg(bytes);
  const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
  const int len = static_cast<int>(bytes.size());

  // Header first: recognise the format and check the size before any pixel
  // memory is allocated.
  int width = 0;
  int height = 0;
  int channels = 0;
  if (bytes.empty() || stbi_info_from_memory(data, len, &width, &height, &channels) == 0) {
    const std::string reason = bytes.empty() ? "unknown image type" : failure_reason();
    if (reason == "unknown image type") throw DecodingError("cannot identify image file");
    throw DecodingError("cannot read image header: " + reason);
  }
  check_image_size(static_cast<uint64_t>(std::max(width, 0)), static_cast<uint64_t>(std::max(height, 0)));

  int w = 0;
  int h = 0;
  int file_channels = 0;
  std::unique_ptr<stbi_uc, StbiFree> pixels_rgb(
      stbi_load_from_memory(data, len, &w, &h, &file_channels, 3));
  if (!pixels_rgb) {
    throw DecodingError("cannot decode image data: " + failure_reason());
  }
  // The decoder reports the size it actually decoded; it must agree with the
  // header we checked against the pixel limit.
  if (w != width || h != height) {
    throw DecodingError("image size changed while decoding");
  }

  RgbImage image;
  image.height = static_cast<size_t>(h);
  image.width = static_cast<size_t>(w);
  image.data.assign(pixels_rgb.get(), pixels_rgb.get() + image.height * image.width * 3);
  return image;
}

}  // namespace tavllm::promptcraft
