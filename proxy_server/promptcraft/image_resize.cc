#include "promptcraft/image_resize.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/errors.h"

namespace tavllm::promptcraft {
namespace {

// Weights of one axis. Every output index reads the same number of source
// indices, `window`: output i reads `first[i]` .. `first[i] + window - 1`
// with the weights `weights[i * window ...]`, which sum to 1. Windows that
// would run past an edge are shifted inside and padded with zero weights
// (adding 0 * x leaves a non-negative sum unchanged), so the pixel loops
// have a fixed trip count.
struct AxisWeights {
  size_t window = 0;
  std::vector<size_t> first;
  std::vector<float> weights;
};

double triangle(double x) {
  x = std::fabs(x);
  return x < 1.0 ? 1.0 - x : 0.0;
}

AxisWeights compute_weights(size_t in_size, size_t out_size) {
  const double scale = static_cast<double>(in_size) / static_cast<double>(out_size);
  const double filter_scale = std::max(scale, 1.0);
  const double support = 1.0 * filter_scale;  // the triangle's radius is 1
  const double inv_filter_scale = 1.0 / filter_scale;
  const size_t taps = static_cast<size_t>(std::ceil(support)) * 2 + 1;

  AxisWeights axis;
  axis.window = std::min(taps, in_size);
  axis.first.resize(out_size);
  axis.weights.assign(out_size * axis.window, 0.0f);
  std::vector<double> k(axis.window);

  for (size_t i = 0; i < out_size; ++i) {
    const double center = (static_cast<double>(i) + 0.5) * scale;
    // Truncation toward zero, as a C cast: the window starts at the first
    // source pixel whose centre lies within `support` of `center`.
    const double lo = center - support + 0.5;
    const double hi = center + support + 0.5;
    const size_t xmin = lo > 0.0 ? static_cast<size_t>(lo) : 0;
    const size_t xmax = std::min(static_cast<size_t>(hi), in_size);
    const size_t n = std::min(xmax > xmin ? xmax - xmin : 0, axis.window);

    double total = 0.0;
    for (size_t x = 0; x < n; ++x) {
      const double w =
          triangle((static_cast<double>(x + xmin) - center + 0.5) * inv_filter_scale);
      k[x] = w;
      total += w;
    }
    const size_t first = std::min(xmin, in_size - axis.window);
    float* out = &axis.weights[i * axis.window + (xmin - first)];
    for (size_t x = 0; x < n; ++x) out[x] = static_cast<float>(total != 0.0 ? k[x] / total : 0.0);
    axis.first[i] = first;
  }
  return axis;
}

// float(b) for every byte b: a table load is cheaper than an int-to-float
// conversion in the scalar loops, and gives the same value.
constexpr std::array<float, 256> kByteValue = [] {
  std::array<float, 256> table{};
  for (size_t i = 0; i < table.size(); ++i) table[i] = static_cast<float>(i);
  return table;
}();

// Every output sample is sum(in[t] * w[t]) in float, taps in order, each
// product rounded before it is added (no fused multiply-add), then rounded
// half up and clamped to 0..255. The SIMD and scalar paths below perform
// exactly these operations per sample, so they give the same bytes.
inline uint8_t to_byte(float acc) {
  const int v = static_cast<int>(acc + 0.5f);  // acc >= 0: truncation rounds half up
  return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

#if defined(__SSE2__)
// The pixel at `p` as four float lanes (red, green, blue, and the next byte,
// which is ignored). Reads 4 bytes.
inline __m128 load_pixel(const uint8_t* p) {
  int32_t word;
  std::memcpy(&word, p, 4);
  const __m128i zero = _mm_setzero_si128();
  const __m128i px = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(word), zero), zero);
  return _mm_cvtepi32_ps(px);
}

// Rounds the first three lanes as to_byte does and stores them.
inline void store_pixel(__m128 acc, uint8_t* out) {
  const __m128i v = _mm_cvttps_epi32(_mm_add_ps(acc, _mm_set1_ps(0.5f)));
  const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(v, v), _mm_setzero_si128());
  const int32_t word = _mm_cvtsi128_si32(bytes);
  std::memcpy(out, &word, 3);
}
#endif

// Resamples `src` horizontally (same number of rows).
void pass_horizontal(const RgbImage& src, const AxisWeights& axis, RgbImage& dst) {
  const size_t out_w = dst.width;
  const size_t n = axis.window;
  for (size_t y = 0; y < dst.height; ++y) {
    const uint8_t* in = &src.data[y * src.width * 3];
    uint8_t* out = &dst.data[y * out_w * 3];
    size_t x = 0;
#if defined(__SSE2__)
    // One pixel per vector, two pixels per step. The 4-byte loads read one
    // byte past a pixel, which stays inside the image except on its last row.
    if (y + 1 < dst.height) {
      for (; x + 2 <= out_w; x += 2) {
        const float* k0 = &axis.weights[x * n];
        const float* k1 = k0 + n;
        const uint8_t* p0 = in + axis.first[x] * 3;
        const uint8_t* p1 = in + axis.first[x + 1] * 3;
        __m128 a0 = _mm_setzero_ps();
        __m128 a1 = _mm_setzero_ps();
        for (size_t t = 0; t < n; ++t) {
          a0 = _mm_add_ps(a0, _mm_mul_ps(load_pixel(p0 + t * 3), _mm_set1_ps(k0[t])));
          a1 = _mm_add_ps(a1, _mm_mul_ps(load_pixel(p1 + t * 3), _mm_set1_ps(k1[t])));
        }
        store_pixel(a0, out + x * 3);
        store_pixel(a1, out + x * 3 + 3);
      }
    }
#endif
    for (; x < out_w; ++x) {
      const float* k = &axis.weights[x * n];
      const uint8_t* p = in + axis.first[x] * 3;
      float r = 0.0f, g = 0.0f, b = 0.0f;
      for (size_t t = 0; t < n; ++t, p += 3) {
        r += kByteValue[p[0]] * k[t];
        g += kByteValue[p[1]] * k[t];
        b += kByteValue[p[2]] * k[t];
      }
      out[x * 3 + 0] = to_byte(r);
      out[x * 3 + 1] = to_byte(g);
      out[x * 3 + 2] = to_byte(b);
    }
  }
}

// Resamples `src` vertically (same row length). Works on sixteen bytes of a
// row at a time, all taps of the window per block, so the accumulators stay
// in registers.
void pass_vertical(const RgbImage& src, const AxisWeights& axis, RgbImage& dst) {
  const size_t row_bytes = src.width * 3;
  for (size_t y = 0; y < dst.height; ++y) {
    const float* k = &axis.weights[y * axis.window];
    const size_t n = axis.window;
    const uint8_t* base = &src.data[axis.first[y] * row_bytes];
    uint8_t* out = &dst.data[y * row_bytes];
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128 half = _mm_set1_ps(0.5f);
    for (; i + 16 <= row_bytes; i += 16) {
      __m128 a0 = _mm_setzero_ps();
      __m128 a1 = _mm_setzero_ps();
      __m128 a2 = _mm_setzero_ps();
      __m128 a3 = _mm_setzero_ps();
      for (size_t t = 0; t < n; ++t) {
        const __m128i px =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + t * row_bytes + i));
        const __m128i lo = _mm_unpacklo_epi8(px, zero);
        const __m128i hi = _mm_unpackhi_epi8(px, zero);
        const __m128 w = _mm_set1_ps(k[t]);
        a0 = _mm_add_ps(a0, _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpacklo_epi16(lo, zero)), w));
        a1 = _mm_add_ps(a1, _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpackhi_epi16(lo, zero)), w));
        a2 = _mm_add_ps(a2, _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpacklo_epi16(hi, zero)), w));
        a3 = _mm_add_ps(a3, _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpackhi_epi16(hi, zero)), w));
      }
      // Truncate after adding one half; the packs saturate to 0..255.
      const __m128i i0 = _mm_cvttps_epi32(_mm_add_ps(a0, half));
      const __m128i i1 = _mm_cvttps_epi32(_mm_add_ps(a1, half));
      const __m128i i2 = _mm_cvttps_epi32(_mm_add_ps(a2, half));
      const __m128i i3 = _mm_cvttps_epi32(_mm_add_ps(a3, half));
      const __m128i bytes =
          _mm_packus_epi16(_mm_packs_epi32(i0, i1), _mm_packs_epi32(i2, i3));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), bytes);
    }
#endif
    for (; i < row_bytes; ++i) {
      float acc = 0.0f;
      for (size_t t = 0; t < n; ++t) acc += kByteValue[base[t * row_bytes + i]] * k[t];
      out[i] = to_byte(acc);
    }
  }
}

}  // namespace

RgbImage resize_bilinear(const RgbImage& image, size_t width, size_t height) {
  if (width == 0 || height == 0) {
    throw ValueError("height and width must be > 0 (asked for " + std::to_string(width) + "x" +
                     std::to_string(height) + ")");
  }
  if (image.width == 0 || image.height == 0) {
    throw ValueError("cannot resize an empty image (" + std::to_string(image.width) + "x" +
                     std::to_string(image.height) + ")");
  }
  const bool need_h = width != image.width;
  const bool need_v = height != image.height;
  if (!need_h && !need_v) return image;

  // Vertical pass first: it is the vectorised one, so it takes the larger
  // (full-width) share of the work, and the scalar horizontal pass only sees
  // the output rows.
  RgbImage rows;
  const RgbImage* source = &image;
  if (need_v) {
    rows = RgbImage(height, image.width);
    pass_vertical(image, compute_weights(image.height, height), rows);
    source = &rows;
  }
  if (!need_h) return rows;
  RgbImage out(height, width);
  pass_horizontal(*source, compute_weights(image.width, width), out);
  return out;
}

}  // namespace tavllm::promptcraft
