// Decoding of encoded image bytes to RGB: JPEG (libjpeg-turbo), GIF
// (giflib), and PNG, BMP, binary PNM, TGA and PSD (stb_image).
//
// The format is recognised from the bytes, never from a name or media type.
// The result is 8-bit RGB: alpha or a transparency key is dropped without
// blending, grey is copied into all three channels, palettes are expanded,
// 16-bit samples are reduced to 8 bits. An animated or multi-page image gives
// its first frame; orientation metadata (EXIF) is not applied.
//
// Thread safety: pure; any thread may call at any time.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/image.h"

namespace tavllm::promptcraft {

// Largest image accepted, in pixels (width x height). Anything larger is
// refused from its header alone, before pixel memory is allocated, so a small
// compressed file cannot make the process allocate gigabytes.
inline constexpr uint64_t kMaxImagePixels = 178'956'970;

// Decodes `bytes` into a new RGB image that owns its pixels.
// Throws DecodingError when the bytes are no recognisable image or their pixel
// data cannot be decoded (truncated or corrupt; a header that promises more
// pixels than the data can hold is refused before pixel memory is
// allocated), ValueError when the image is larger than kMaxImagePixels or
// empty.
RgbImage decode_image(std::string_view bytes);

}  // namespace tavllm::promptcraft
