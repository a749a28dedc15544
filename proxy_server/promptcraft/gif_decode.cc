// GIF decoding with giflib.
#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/errors.h"
#include "promptcraft/image_formats.h"

namespace tavllm::promptcraft {
namespace {

// A cursor over the whole encoded file that giflib pulls from through read_bytes. pos only grows
// and never passes bytes.size().
struct Reader {
  std::string_view bytes;
  size_t pos = 0;
};

// giflib's read callback copies at most what is left after pos, and a negative request counts as
// 0. With 10 bytes left and 16 wanted, it copies 10 and returns 10, and later calls return 0.
int read_bytes(GifFileType* gif, GifByteType* out, int wanted) {
  auto* r = static_cast<Reader*>(gif->UserData);
  const size_t n = std::min(static_cast<size_t>(std::max(wanted, 0)), r->bytes.size() - r->pos);
  std::memcpy(out, r->bytes.data() + r->pos, n);
  r->pos += n;
  return static_cast<int>(n);
}

// Lets unique_ptr close the giflib handle on every exit path, including throws from fail. The
// close error is ignored.
struct GifClose {
  void operator()(GifFileType* gif) const noexcept {
    int error = 0;
    DGifCloseFile(gif, &error);
  }
};

// A null reason from giflib becomes "unknown error".
[[noreturn]] void fail(int error) {
  const char* reason = GifErrorString(error);
  throw DecodingError(std::string("cannot decode GIF data: ") + (reason ? reason : "unknown error"));
}

}  // namespace

bool is_gif(std::string_view bytes) {
  return bytes.size() >= 6 && (bytes.substr(0, 6) == "GIF87a" || bytes.substr(0, 6) == "GIF89a");
}

RgbImage decode_gif(std::string_view bytes) {
  Reader reader{bytes};
  int error = 0;
  std::unique_ptr<GifFileType, GifClose> gif(DGifOpen(&reader, read_bytes, &error));
  if (!gif) fail(error);
  // Negative sizes clamp to 0, so check_image_size refuses them as empty; this happens before any
  // pixel memory.
  const uint64_t width = static_cast<uint64_t>(std::max(gif->SWidth, 0));
  const uint64_t height = static_cast<uint64_t>(std::max(gif->SHeight, 0));
  check_image_size(width, height);

  // Holds the transparent index of the last graphics control extension seen before the first
  // image.
  int transparent = NO_TRANSPARENT_COLOR;
  for (;;) {
    GifRecordType record = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif.get(), &record) == GIF_ERROR) fail(gif->Error);
    if (record == TERMINATE_RECORD_TYPE) throw DecodingError("cannot decode GIF data: no image in the file");
    if (record == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif.get(), &code, &block) == GIF_ERROR) fail(gif->Error);
      // block[0] is the block's length and block + 1 its data.
      if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr) {
        GraphicsControlBlock gcb;
        if (DGifExtensionToGCB(block[0], block + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
      }
      // Reads the remaining sub-blocks so the stream stands at the next record.
      while (block != nullptr) {
        if (DGifGetExtensionNext(gif.get(), &block) == GIF_ERROR) fail(gif->Error);
      }
      continue;
    }
    if (record != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif.get()) == GIF_ERROR) fail(gif->Error);
    const GifImageDesc& desc = gif->Image;
    // The frame's local colour map takes precedence over the global one.
    const ColorMapObject* map = desc.ColorMap != nullptr ? desc.ColorMap : gif->SColorMap;
    if (desc.Width <= 0 || desc.Height <= 0) throw DecodingError("cannot decode GIF data: empty frame");
    // A frame is decoded row by row even where it leaves the screen.
    check_image_size(static_cast<uint64_t>(desc.Width), static_cast<uint64_t>(desc.Height));
    if (map == nullptr) throw DecodingError("cannot decode GIF data: no colour map");
    // Maps a palette index to RGB. An index outside the map gives black.
    auto colour = [&](int index, uint8_t* out) {
      if (index >= 0 && index < map->ColorCount) {
        out[0] = map->Colors[index].Red;
        out[1] = map->Colors[index].Green;
        out[2] = map->Colors[index].Blue;
      } else {
        out[0] = out[1] = out[2] = 0;
      }
    };
    // The output covers the whole logical screen, not just the frame.
    RgbImage image;
    image.width = static_cast<size_t>(width);
    image.height = static_cast<size_t>(height);
    image.data.resize(image.width * image.height * 3);
    // The screen starts as the transparent index (else index 0).
    uint8_t fill[3];
    colour(transparent != NO_TRANSPARENT_COLOR ? transparent : 0, fill);
    for (size_t i = 0; i < image.data.size(); i += 3) std::memcpy(&image.data[i], fill, 3);

    // Rows arrive in four passes when interlaced.
    std::vector<int> rows;
    // The rows vector maps each line read to its frame row. With Height 10 the order is 0, 8, 4,
    // 2, 6, 1, 3, 5, 7, 9.
    if (desc.Interlace) {
      static constexpr int kStart[] = {0, 4, 2, 1};
      static constexpr int kStep[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass) {
        for (int y = kStart[pass]; y < desc.Height; y += kStep[pass]) rows.push_back(y);
      }
    } else {
      for (int y = 0; y < desc.Height; ++y) rows.push_back(y);
    }
    std::vector<GifPixelType> line(static_cast<size_t>(desc.Width));
    for (int y : rows) {
      if (DGifGetLine(gif.get(), line.data(), desc.Width) == GIF_ERROR) fail(gif->Error);
      // Lines off the screen are still read, which keeps the stream in step; only their pixels are
      // dropped.
      const int64_t sy = static_cast<int64_t>(desc.Top) + y;
      if (sy < 0 || sy >= static_cast<int64_t>(height)) continue;
      for (int x = 0; x < desc.Width; ++x) {
        const int64_t sx = static_cast<int64_t>(desc.Left) + x;
        if (sx < 0 || sx >= static_cast<int64_t>(width)) continue;
        colour(line[static_cast<size_t>(x)], &image.data[(static_cast<size_t>(sy) * image.width + static_cast<size_t>(sx)) * 3]);
      }
    }
    // Only the first frame is decoded, so later frames are never read.
    return image;
  }
}

}  // namespace tavllm::promptcraft
