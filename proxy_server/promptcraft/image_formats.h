// The per-format decoders behind decode_image (see image_decode.h), one per
// library. Each takes the whole encoded file, checks the size against
// kMaxImagePixels with check_image_size before it allocates pixel memory,
// decodes straight into the RgbImage it returns, and throws DecodingError
// for data it cannot decode, truncated data included.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/image.h"

namespace tavllm::promptcraft {

// Throws ValueError for an empty image or one of more than kMaxImagePixels.
void check_image_size(uint64_t width, uint64_t height);

// GIF (giflib): the first frame on its logical screen. Transparent pixels
// keep the palette colour they store; the screen outside the frame takes the
// transparent index when there is one, else palette index 0.
bool is_gif(std::string_view bytes);
RgbImage decode_gif(std::string_view bytes);

// JPEG (libjpeg-turbo), decoded row by row straight into the result. Grey
// is copied into all three channels; CMYK and YCCK convert as Adobe's
// inverted CMYK (r = c * k / 255). Data that ends before the image does is
// a DecodingError, and so is a Huffman-coded file too short to hold one bit
// per MCU (checked before any pixel memory is allocated). Other corrupt-data
// warnings of the library are tolerated, as image libraries usually do.
bool is_jpeg(std::string_view bytes);
RgbImage decode_jpeg(std::string_view bytes);

// Every other format stb_image (v2.30) reads: PNG, BMP, binary PNM (P5, P6),
// TGA and PSD. Before stb allocates anything, the header's size is checked
// against kMaxImagePixels and against the data: uncompressed pixel data must
// be there in full, run-length data must cover every pixel, and a PNG must
// be long enough for its deflate stream (at most 1032:1) to hold the pixels.
RgbImage decode_with_stb(std::string_view bytes);

}  // namespace tavllm::promptcraft
