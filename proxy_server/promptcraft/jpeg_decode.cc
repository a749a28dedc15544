// JPEG decoding with libjpeg-turbo.
#include <csetjmp>
#include <cstdio>

#include <jerror.h>
#include <jpeglib.h>

#include <string>

#include "core/errors.h"
#include "promptcraft/image_formats.h"

namespace tavllm::promptcraft {
namespace {

// libjpeg reports errors through a callback that must not return: it jumps
// back to decode_jpeg, which throws after the library state is destroyed.
struct ErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void on_error(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

// Warnings (level -1) are corrupt-data notes; data that ends early is fatal.
void on_message(j_common_ptr cinfo, int level) {
  if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) on_error(cinfo);
  if (level < 0) cinfo->err->num_warnings++;
}

// No object with a destructor lives in decode_rows, since longjmp skips
// destructors: the image belongs to the caller and the CMYK row to the
// library's pool, released by jpeg_destroy_decompress.
bool decode_rows(jpeg_decompress_struct& cinfo, ErrorManager& err, std::string_view bytes,
                 RgbImage& image, std::string& failure) {
  if (setjmp(err.jump) != 0) {
    failure = err.message;
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()),
               static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&cinfo, TRUE);
  check_image_size(cinfo.image_width, cinfo.image_height);
  if (!cinfo.arith_code) {
    // Every MCU carries at least one Huffman-coded DC difference of >= 1 bit.
    const uint64_t mcu_w = 8ull * static_cast<uint64_t>(cinfo.max_h_samp_factor);
    const uint64_t mcu_h = 8ull * static_cast<uint64_t>(cinfo.max_v_samp_factor);
    const uint64_t mcus = ((cinfo.image_width + mcu_w - 1) / mcu_w) * ((cinfo.image_height + mcu_h - 1) / mcu_h);
    if (bytes.size() < mcus / 8) {
      failure = "Premature end of JPEG file";
      return false;
    }
  }
  const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  jpeg_start_decompress(&cinfo);
  const size_t width = cinfo.output_width;
  const size_t height = cinfo.output_height;
  const size_t stride = width * 3;
  image.width = width;
  image.height = height;
  // The library writes its RGB rows straight into the result. (Growing the
  // buffer row by row measured slower than one allocation up front; the
  // size check above keeps a short file from claiming a large buffer.)
  image.data.resize(stride * height);
  JSAMPARRAY cmyk_row =
      cmyk ? (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE,
                                        static_cast<JDIMENSION>(width * 4), 1)
           : nullptr;
  while (cinfo.output_scanline < cinfo.output_height) {
    const size_t y = cinfo.output_scanline;
    JSAMPROW row = cmyk ? cmyk_row[0] : &image.data[y * stride];
    if (jpeg_read_scanlines(&cinfo, &row, 1) != 1) {
      failure = "Premature end of JPEG file";
      return false;
    }
    if (cmyk) {
      const uint8_t* in = cmyk_row[0];
      uint8_t* out = &image.data[y * stride];
      for (size_t x = 0; x < width; ++x, in += 4, out += 3) {
        // Adobe writes inverted CMYK: the stored values are 255 - ink.
        const unsigned k = in[3];
        for (int c = 0; c < 3; ++c) {
          const unsigned t = in[c] * k + 128;
          out[c] = static_cast<uint8_t>((t + (t >> 8)) >> 8);
        }
      }
    }
  }
  jpeg_finish_decompress(&cinfo);
  return true;
}

}  // namespace

bool is_jpeg(std::string_view bytes) {
  return bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
         static_cast<unsigned char>(bytes[1]) == 0xD8 && static_cast<unsigned char>(bytes[2]) == 0xFF;
}

RgbImage decode_jpeg(std::string_view bytes) {
  jpeg_decompress_struct cinfo{};
  ErrorManager err{};
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = on_error;
  err.pub.emit_message = on_message;
  RgbImage image;
  std::string failure;
  bool ok = false;
  try {
    ok = decode_rows(cinfo, err, bytes, image, failure);
  } catch (...) {
    jpeg_destroy_decompress(&cinfo);
    throw;
  }
  jpeg_destroy_decompress(&cinfo);
  if (!ok) throw DecodingError("cannot decode JPEG data: " + failure);
  return image;
}

}  // namespace tavllm::promptcraft
