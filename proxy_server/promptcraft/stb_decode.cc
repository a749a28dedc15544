// PNG, BMP, PNM, TGA and PSD with stb_image v2.30 (the copy llama.cpp
// vendors; Debian's v2.27 overruns on malformed JPEG Huffman tables, which
// this build no longer hands to stb at all).
#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "core/errors.h"
#include "promptcraft/image_formats.h"

// stb_image is compiled here and only here. STB_IMAGE_STATIC keeps its
// symbols inside this translation unit, so no other copy of stb in the
// process (llama.cpp carries one) can clash with it. We only ever decode from
// memory; JPEG and GIF go to their own libraries, HDR and Softimage PIC are
// not read.
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_NO_STDIO
#define STBI_NO_HDR
#define STBI_NO_PIC
#define STBI_NO_JPEG
#define STBI_NO_GIF
#include <stb/stb_image.h>

namespace tavllm::promptcraft {
namespace {

struct StbiFree {
  void operator()(stbi_uc* p) const noexcept { stbi_image_free(p); }
};

std::string failure_reason() {
  const char* reason = stbi_failure_reason();
  return reason != nullptr ? reason : "unknown error";
}

[[noreturn]] void truncated() { throw DecodingError("cannot decode image data: image file is truncated"); }

uint32_t le16(std::string_view b, size_t at) {
  return static_cast<uint8_t>(b[at]) | static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8;
}
uint32_t le32(std::string_view b, size_t at) { return le16(b, at) | le16(b, at + 2) << 16; }
uint32_t be16(std::string_view b, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(b[at])) << 8 | static_cast<uint8_t>(b[at + 1]);
}
uint32_t be32(std::string_view b, size_t at) { return be16(b, at) << 16 | be16(b, at + 2); }

bool starts(std::string_view b, std::string_view magic) { return b.substr(0, magic.size()) == magic; }

// stb fills only the palette entries a BMP holds and looks pixels up in a
// table of 256 without checking them, so an index past the palette would
// read memory nothing wrote (a different picture on every call). Such files
// are refused. The entry count is the one stb derives from the data offset.
void check_bmp_palette(std::string_view b, uint64_t offset, uint32_t header, uint64_t width, uint64_t height,
                       uint64_t bpp, uint64_t row) {
  const int64_t entries = header == 12 ? (static_cast<int64_t>(offset) - 38) / 3
                                       : (static_cast<int64_t>(offset) - 14 - header) / 4;
  if (entries <= 0 || entries > 256 || (bpp != 1 && bpp != 4 && bpp != 8)) {
    throw DecodingError("cannot read image header: bad BMP palette");
  }
  const uint64_t per_byte = 8 / bpp;
  const unsigned mask = (1u << bpp) - 1;
  for (uint64_t y = 0; y < height; ++y) {
    const std::string_view data = b.substr(offset + y * row, row);
    for (uint64_t x = 0; x < width; ++x) {
      const unsigned byte = static_cast<uint8_t>(data[x / per_byte]);
      const unsigned shift = static_cast<unsigned>(8 - bpp * (x % per_byte + 1));
      if (static_cast<int64_t>((byte >> shift) & mask) >= entries) {
        throw DecodingError("cannot decode image data: BMP pixel outside its palette");
      }
    }
  }
}

// The pixel data a header promises must be in the file. Sizes are checked
// against kMaxImagePixels first, so the products below cannot overflow.
void check_bmp(std::string_view b) {
  if (b.size() < 26) truncated();
  const uint64_t offset = le32(b, 10);
  const uint32_t header = le32(b, 14);
  uint64_t width = 0, height = 0, bpp = 0, compression = 0;
  if (header == 12) {
    width = le16(b, 18);
    height = le16(b, 20);
    bpp = le16(b, 24);
  } else {
    if (b.size() < 34) truncated();
    const int32_t w = static_cast<int32_t>(le32(b, 18));
    const int32_t h = static_cast<int32_t>(le32(b, 22));
    width = static_cast<uint64_t>(w < 0 ? -static_cast<int64_t>(w) : w);
    height = static_cast<uint64_t>(h < 0 ? -static_cast<int64_t>(h) : h);
    bpp = le16(b, 28);
    compression = le32(b, 30);
  }
  check_image_size(width, height);
  if (compression == 1 || compression == 2) return;  // RLE: stb refuses it
  // The pixel data starts after the headers it is described by.
  if (offset < 14 + uint64_t{header}) throw DecodingError("cannot read image header: bad BMP pixel data offset");
  const uint64_t row = (width * bpp + 31) / 32 * 4;
  if (b.size() < offset + row * height) truncated();
  const bool paletted = header == 12 ? bpp < 24 : bpp < 16;
  if (paletted) check_bmp_palette(b, offset, header, width, height, bpp, row);
}

void check_pnm(std::string_view b) {
  size_t i = 2;
  auto number = [&]() {
    for (;;) {
      while (i < b.size() && std::strchr(" \t\n\v\f\r", b[i]) != nullptr) ++i;
      if (i < b.size() && b[i] == '#') {
        while (i < b.size() && b[i] != '\n' && b[i] != '\r') ++i;
        continue;
      }
      break;
    }
    uint64_t n = 0;
    const size_t start = i;
    while (i < b.size() && b[i] >= '0' && b[i] <= '9' && n < (1ull << 40)) n = n * 10 + static_cast<uint64_t>(b[i++] - '0');
    if (i == start) throw DecodingError("cannot read image header: bad PNM header");
    return n;
  };
  const uint64_t width = number();
  const uint64_t height = number();
  const uint64_t maxval = number();
  check_image_size(width, height);
  ++i;  // the one white-space character before the samples
  const uint64_t sample = maxval > 255 ? 2 : 1;
  const uint64_t channels = b[1] == '6' ? 3 : 1;
  if (b.size() < i || b.size() - i < width * height * channels * sample) truncated();
}

void check_tga(std::string_view b) {
  if (b.size() < 18) truncated();
  const uint32_t id_length = static_cast<uint8_t>(b[0]);
  const uint32_t has_map = static_cast<uint8_t>(b[1]);
  const uint32_t type = static_cast<uint8_t>(b[2]);
  const uint64_t map_bytes = has_map ? le16(b, 5) * ((static_cast<uint32_t>(static_cast<uint8_t>(b[7])) + 7) / 8) : 0;
  const uint64_t width = le16(b, 12);
  const uint64_t height = le16(b, 14);
  const uint64_t pixel_bytes = (static_cast<uint32_t>(static_cast<uint8_t>(b[16])) + 7) / 8;
  check_image_size(width, height);
  uint64_t at = 18 + id_length + map_bytes;
  const uint64_t pixels = width * height;
  if (type < 8) {
    if (b.size() < at + pixels * pixel_bytes) truncated();
    return;
  }
  // Run-length packets: a header byte, then one pixel (run) or `count`
  // pixels (raw), until every pixel is covered.
  for (uint64_t done = 0; done < pixels;) {
    if (at >= b.size()) truncated();
    const uint32_t packet = static_cast<uint8_t>(b[at++]);
    const uint64_t count = (packet & 0x7F) + 1;
    at += (packet & 0x80) ? pixel_bytes : count * pixel_bytes;
    if (at > b.size()) truncated();
    done += count;
  }
}

void check_psd(std::string_view b) {
  if (b.size() < 26) truncated();
  const uint64_t channels = be16(b, 12);
  const uint64_t height = be32(b, 14);
  const uint64_t width = be32(b, 18);
  const uint64_t depth = be16(b, 22);
  check_image_size(width, height);
  uint64_t at = 26;
  for (int section = 0; section < 3; ++section) {  // colour data, resources, layers
    if (at + 4 > b.size()) truncated();
    at += 4 + be32(b, static_cast<size_t>(at));
  }
  if (at + 2 > b.size()) truncated();
  const uint32_t compression = be16(b, static_cast<size_t>(at));
  at += 2;
  if (compression == 0) {
    if (b.size() < at + channels * width * height * (depth == 16 ? 2 : 1)) truncated();
    return;
  }
  // RLE: a table of byte counts per row and channel, then the rows.
  const uint64_t rows = channels * height;
  if (b.size() < at + rows * 2) truncated();
  uint64_t data = 0;
  for (uint64_t r = 0; r < rows; ++r) data += be16(b, static_cast<size_t>(at + r * 2));
  if (b.size() < at + rows * 2 + data) truncated();
}

void check_png(std::string_view b) {
  if (b.size() < 26 || b.substr(12, 4) != "IHDR") return;  // stb reports the fault
  const uint64_t width = be32(b, 16);
  const uint64_t height = be32(b, 20);
  check_image_size(width, height);
  const uint64_t depth = static_cast<uint8_t>(b[24]);
  static constexpr uint64_t kChannels[] = {1, 0, 3, 1, 2, 0, 4};
  const uint64_t type = static_cast<uint8_t>(b[25]);
  const uint64_t channels = type < 7 ? kChannels[type] : 0;
  const uint64_t raw = ((width * channels * depth + 7) / 8 + 1) * height;
  // Deflate expands at most 1032 times.
  if (b.size() < raw / 1032) truncated();
}

// The PNG without its empty IDAT chunks, or nullopt when it has none: stb
// copies an empty first IDAT from a null buffer, undefined behaviour even
// for zero bytes. Empty chunks carry no data, so dropping them changes
// nothing else.
std::optional<std::string> without_empty_idat(std::string_view b) {
  std::optional<std::string> out;
  size_t at = 8;
  while (at + 12 <= b.size()) {
    const uint64_t length = be32(b, at);
    if (at + 12 + length > b.size()) break;
    const bool empty_idat = length == 0 && b.substr(at + 4, 4) == "IDAT";
    if (empty_idat && !out) out = std::string(b.substr(0, at));
    if (!empty_idat && out) out->append(b.substr(at, 12 + length));
    at += 12 + length;
  }
  if (out) out->append(b.substr(at));
  return out;
}

}  // namespace

RgbImage decode_with_stb(std::string_view bytes) {
  std::optional<std::string> cleaned;
  if (starts(bytes, "\x89PNG") && (cleaned = without_empty_idat(bytes))) bytes = *cleaned;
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
  if (starts(bytes, "\x89PNG")) {
    check_png(bytes);
  } else if (starts(bytes, "BM")) {
    check_bmp(bytes);
  } else if (starts(bytes, "P5") || starts(bytes, "P6")) {
    check_pnm(bytes);
  } else if (starts(bytes, "8BPS")) {
    check_psd(bytes);
  } else {
    check_tga(bytes);  // stb's last guess, without a signature
  }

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
