// Decoding a 1920x1080 JPEG photo-like frame, 30 decodes per iteration as a
// long-running server does them: decode_image (libjpeg-turbo straight into
// the result) side by side with libjpeg-turbo's own decode into a fresh
// buffer, and with stb_image, which decode_image used before.
// Goal: decode_image within 1.1x of libjpeg-turbo's own decode.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <jpeglib.h>

#include <benchmark/benchmark.h>

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_JPEG
#include <stb_image.h>

#include "promptcraft/image_decode.h"

namespace {

// Each benchmark iteration runs 30 decodes, so the reported milliseconds are per batch of 30 and
// not per frame.
constexpr int kDecodesPerIteration = 30;

// Smooth colour fields with fine noise, like a photo, at quality 90, 4:2:0.
std::string photo_jpeg_1080p() {
  const int w = 1920, h = 1080;
  std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
  // A fixed seed makes every run encode the same bytes, so timings compare across runs.
  std::mt19937 gen(7);
  std::uniform_int_distribution<int> noise(-12, 12);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const double fx = x / 1920.0, fy = y / 1080.0;
      // The base values stay within 20..228, so with noise of ±12 each channel value falls in
      // 8..240; for example, channel 0 at fx = fy = 0 is 128 plus noise.
      const int base[3] = {static_cast<int>(128 + 100 * std::sin(6 * fx + 2 * fy)),
                           static_cast<int>(128 + 90 * std::cos(4 * fy - 3 * fx)),
                           static_cast<int>(100 + 80 * std::sin(9 * fx * fy))};
      for (int c = 0; c < 3; ++c) {
        rgb[(static_cast<size_t>(y) * w + x) * 3 + c] = static_cast<uint8_t>(std::clamp(base[c] + noise(gen), 0, 255));
      }
    }
  }
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr err{};
  // The error manager must be attached before jpeg_create_compress; libjpeg's standard one ends
  // the process on a fatal error.
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // libjpeg allocates and grows this buffer itself and fills in out and size once compression
  // finishes.
  jpeg_mem_dest(&cinfo, &out, &size);
  cinfo.image_width = w;
  cinfo.image_height = h;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // jpeg_set_defaults reads in_color_space, so it must follow the settings above; its defaults
  // give the 4:2:0 sampling.
  jpeg_set_defaults(&cinfo);
  // TRUE keeps the quantization table entries within baseline range.
  jpeg_set_quality(&cinfo, 90, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  // next_scanline advances by one on each write, so this loop ends after exactly h rows.
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = &rgb[static_cast<size_t>(cinfo.next_scanline) * w * 3];
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  // The bytes are copied out before the libjpeg buffer is released with free.
  std::string bytes(reinterpret_cast<const char*>(out), size);
  std::free(out);
  return bytes;
}

const std::string& photo() {
  // Built once on first use and never deleted, so all three benchmarks decode identical bytes and
  // the reference outlives static destruction.
  static const std::string* bytes = new std::string(photo_jpeg_1080p());
  return *bytes;
}

void BM_DecodeImageJpeg1080p(benchmark::State& state) {
  const std::string& bytes = photo();
  for (auto _ : state) {
    for (int i = 0; i < kDecodesPerIteration; ++i) {
      tavllm::RgbImage image = tavllm::promptcraft::decode_image(bytes);
      // This keeps the compiler from discarding the decode.
      benchmark::DoNotOptimize(image.data.data());
    }
  }
}
BENCHMARK(BM_DecodeImageJpeg1080p)->Unit(benchmark::kMillisecond);

// libjpeg-turbo's own decode: RGB rows into a buffer of the decoded size.
void BM_LibjpegTurboJpeg1080p(benchmark::State& state) {
  const std::string& bytes = photo();
  for (auto _ : state) {
    for (int i = 0; i < kDecodesPerIteration; ++i) {
      jpeg_decompress_struct cinfo{};
      jpeg_error_mgr err{};
      cinfo.err = jpeg_std_error(&err);
      jpeg_create_decompress(&cinfo);
      jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
      jpeg_read_header(&cinfo, TRUE);
      // This must come after jpeg_read_header and before jpeg_start_decompress; the row stride of
      // output_width * 3 below relies on three-byte pixels.
      cinfo.out_color_space = JCS_RGB;
      jpeg_start_decompress(&cinfo);
      // output_width and output_height are only known after jpeg_start_decompress.
      std::vector<uint8_t> pixels(static_cast<size_t>(cinfo.output_width) * cinfo.output_height * 3);
      while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = &pixels[static_cast<size_t>(cinfo.output_scanline) * cinfo.output_width * 3];
        jpeg_read_scanlines(&cinfo, &row, 1);
      }
      jpeg_finish_decompress(&cinfo);
      jpeg_destroy_decompress(&cinfo);
      benchmark::DoNotOptimize(pixels.data());
    }
  }
}
BENCHMARK(BM_LibjpegTurboJpeg1080p)->Unit(benchmark::kMillisecond);

void BM_StbImageJpeg1080p(benchmark::State& state) {
  const std::string& bytes = photo();
  for (auto _ : state) {
    for (int i = 0; i < kDecodesPerIteration; ++i) {
      int w = 0, h = 0, n = 0;
      // The final 3 asks for three channels whatever the file holds; n still receives the file's
      // own count.
      stbi_uc* p = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()),
                                         static_cast<int>(bytes.size()), &w, &h, &n, 3);
      benchmark::DoNotOptimize(p);
      // Freeing inside the loop makes every decode allocate anew, as the other two benchmarks do.
      stbi_image_free(p);
    }
  }
}
BENCHMARK(BM_StbImageJpeg1080p)->Unit(benchmark::kMillisecond);

}  // namespace
