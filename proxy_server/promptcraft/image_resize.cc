#include "promptcraft/image_resize.h"

#include <algorithm>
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

// Weights of one axis, in fixed point with `precision` fraction bits. Every
// output index reads the same number of source indices, `window`: output i
// reads `first[i]` .. `first[i] + window - 1` with the weights
// `weights[i * window ...]`, which sum to about 1 << precision. Windows that
// would run past an edge are shifted inside and padded with zero weights, so
// the pixel loops have a fixed trip count.
struct AxisWeights {
  size_t window = 0;
  int precision = 0;
  std::vector<size_t> first;
  std::vector<int16_t> weights;
};

// Weights are 16-bit so the vector path can multiply pairs of samples at once.
// The precision is as high as the largest weight allows, capped so that
// 255 x (sum of weights) plus the rounding term fits an int32 accumulator.
constexpr int kMaxPrecision = 22;
static_assert((int64_t{255} << kMaxPrecision) + (int64_t{1} << kMaxPrecision) < (int64_t{1} << 31));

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
  std::vector<double> k(out_size * axis.window, 0.0);
  double max_weight = 0.0;

  for (size_t i = 0; i < out_size; ++i) {
    const double center = (static_cast<double>(i) + 0.5) * scale;
    // Truncation toward zero, as a C cast: the window starts at the first
    // source pixel whose centre lies within `support` of `center`.
    const double lo = center - support + 0.5;
    const double hi = center + support + 0.5;
    const size_t xmin = lo > 0.0 ? static_cast<size_t>(lo) : 0;
    const size_t xmax = std::min(static_cast<size_t>(hi), in_size);
    const size_t n = std::min(xmax > xmin ? xmax - xmin : 0, axis.window);
    const size_t first = std::min(xmin, in_size - axis.window);
    double* row = &k[i * axis.window + (xmin - first)];

    double total = 0.0;
    for (size_t x = 0; x < n; ++x) {
      row[x] = triangle((static_cast<double>(x + xmin) - center + 0.5) * inv_filter_scale);
      total += row[x];
    }
    for (size_t x = 0; x < n; ++x) {
      row[x] = total != 0.0 ? row[x] / total : 0.0;
      max_weight = std::max(max_weight, row[x]);
    }
    axis.first[i] = first;
  }

  axis.precision = kMaxPrecision;
  while (axis.precision > 0 && max_weight * static_cast<double>(1 << axis.precision) + 0.5 > 32767.0) {
    --axis.precision;
  }
  const double unit = static_cast<double>(1 << axis.precision);
  axis.weights.resize(k.size());
  for (size_t j = 0; j < k.size(); ++j) {
    axis.weights[j] = static_cast<int16_t>(std::floor(k[j] * unit + 0.5));  // weights are >= 0
  }
  return axis;
}

// Every output sample is ((1 << (p - 1)) + sum(in[t] * w[t])) >> p, clamped
// to 0..255: integer arithmetic, so the vector and scalar paths below agree
// exactly.
inline uint8_t to_byte(int32_t acc, int precision) {
  const int32_t v = acc >> precision;
  return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

#if defined(__SSE2__)
// Four bytes at `p` in the low lanes of a vector (reads 4 bytes).
inline __m128i load4(const uint8_t* p) {
  int32_t word;
  std::memcpy(&word, p, 4);
  return _mm_cvtsi32_si128(word);
}
#endif

// Resamples `src` horizontally (same number of rows).
void pass_horizontal(const RgbImage& src, const AxisWeights& axis, RgbImage& dst) {
  const size_t out_w = dst.width;
  const size_t n = axis.window;
  const int p = axis.precision;
  const int32_t half = int32_t{1} << (p - 1);
  for (size_t y = 0; y < dst.height; ++y) {
    const uint8_t* in = &src.data[y * src.width * 3];
    uint8_t* out = &dst.data[y * out_w * 3];
    size_t x = 0;
#if defined(__SSE2__)
    // One pixel per vector: lanes red, green, blue and one ignored byte, two
    // taps per multiply-add. The 4-byte loads read one byte past a pixel,
    // which stays inside the image except on its last row.
    if (y + 1 < dst.height) {
      const __m128i zero = _mm_setzero_si128();
      const __m128i shift = _mm_cvtsi32_si128(p);
      for (; x < out_w; ++x) {
        const int16_t* k = &axis.weights[x * n];
        const uint8_t* q = in + axis.first[x] * 3;
        __m128i acc = _mm_set1_epi32(half);
        size_t t = 0;
        for (; t + 2 <= n; t += 2, q += 6) {
          // Bytes r0 r1 g0 g1 b0 b1 ..., widened to 16 bits; each 32-bit lane
          // of `w` is the pair (k[t], k[t + 1]).
          const __m128i px = _mm_unpacklo_epi8(_mm_unpacklo_epi8(load4(q), load4(q + 3)), zero);
          int32_t pair;
          std::memcpy(&pair, k + t, 4);
          acc = _mm_add_epi32(acc, _mm_madd_epi16(px, _mm_set1_epi32(pair)));
        }
        if (t < n) {
          const __m128i px = _mm_unpacklo_epi8(_mm_unpacklo_epi8(load4(q), zero), zero);
          const __m128i w = _mm_set1_epi32(static_cast<int32_t>(static_cast<uint16_t>(k[t])));
          acc = _mm_add_epi32(acc, _mm_madd_epi16(px, w));
        }
        const __m128i v = _mm_sra_epi32(acc, shift);
        const int32_t bytes = _mm_cvtsi128_si32(_mm_packus_epi16(_mm_packs_epi32(v, v), zero));
        std::memcpy(out + x * 3, &bytes, 3);
      }
    }
#endif
    for (; x < out_w; ++x) {
      const int16_t* k = &axis.weights[x * n];
      const uint8_t* q = in + axis.first[x] * 3;
      int32_t r = half, g = half, b = half;
      for (size_t t = 0; t < n; ++t, q += 3) {
        r += q[0] * k[t];
        g += q[1] * k[t];
        b += q[2] * k[t];
      }
      out[x * 3 + 0] = to_byte(r, p);
      out[x * 3 + 1] = to_byte(g, p);
      out[x * 3 + 2] = to_byte(b, p);
    }
  }
}

// Resamples `src` vertically (same row length). Works on sixteen bytes of a
// row at a time, all taps of the window per block, two rows per multiply-add,
// so the accumulators stay in registers.
void pass_vertical(const RgbImage& src, const AxisWeights& axis, RgbImage& dst) {
  const size_t row_bytes = src.width * 3;
  const size_t n = axis.window;
  const int p = axis.precision;
  const int32_t half = int32_t{1} << (p - 1);
  for (size_t y = 0; y < dst.height; ++y) {
    const int16_t* k = &axis.weights[y * n];
    const uint8_t* base = &src.data[axis.first[y] * row_bytes];
    uint8_t* out = &dst.data[y * row_bytes];
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i shift = _mm_cvtsi32_si128(p);
    for (; i + 16 <= row_bytes; i += 16) {
      __m128i s0 = _mm_set1_epi32(half);
      __m128i s1 = s0;
      __m128i s2 = s0;
      __m128i s3 = s0;
      size_t t = 0;
      for (; t + 2 <= n; t += 2) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + t * row_bytes + i));
        const __m128i b =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + (t + 1) * row_bytes + i));
        // Each 32-bit lane of `w` holds the pair (k[t], k[t + 1]); madd gives
        // a * k[t] + b * k[t + 1] per sample.
        const __m128i w = _mm_set1_epi32(static_cast<int32_t>(static_cast<uint16_t>(k[t])) |
                                         (static_cast<int32_t>(k[t + 1]) << 16));
        const __m128i alo = _mm_unpacklo_epi8(a, zero);
        const __m128i ahi = _mm_unpackhi_epi8(a, zero);
        const __m128i blo = _mm_unpacklo_epi8(b, zero);
        const __m128i bhi = _mm_unpackhi_epi8(b, zero);
        s0 = _mm_add_epi32(s0, _mm_madd_epi16(_mm_unpacklo_epi16(alo, blo), w));
        s1 = _mm_add_epi32(s1, _mm_madd_epi16(_mm_unpackhi_epi16(alo, blo), w));
        s2 = _mm_add_epi32(s2, _mm_madd_epi16(_mm_unpacklo_epi16(ahi, bhi), w));
        s3 = _mm_add_epi32(s3, _mm_madd_epi16(_mm_unpackhi_epi16(ahi, bhi), w));
      }
      if (t < n) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + t * row_bytes + i));
        const __m128i w = _mm_set1_epi32(static_cast<int32_t>(static_cast<uint16_t>(k[t])));
        const __m128i alo = _mm_unpacklo_epi8(a, zero);
        const __m128i ahi = _mm_unpackhi_epi8(a, zero);
        s0 = _mm_add_epi32(s0, _mm_madd_epi16(_mm_unpacklo_epi16(alo, zero), w));
        s1 = _mm_add_epi32(s1, _mm_madd_epi16(_mm_unpackhi_epi16(alo, zero), w));
        s2 = _mm_add_epi32(s2, _mm_madd_epi16(_mm_unpacklo_epi16(ahi, zero), w));
        s3 = _mm_add_epi32(s3, _mm_madd_epi16(_mm_unpackhi_epi16(ahi, zero), w));
      }
      // Arithmetic shifts, then the packs saturate to 0..255 like to_byte.
      s0 = _mm_sra_epi32(s0, shift);
      s1 = _mm_sra_epi32(s1, shift);
      s2 = _mm_sra_epi32(s2, shift);
      s3 = _mm_sra_epi32(s3, shift);
      const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(s0, s1), _mm_packs_epi32(s2, s3));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), bytes);
    }
#endif
    for (; i < row_bytes; ++i) {
      int32_t acc = half;
      for (size_t t = 0; t < n; ++t) acc += base[t * row_bytes + i] * k[t];
      out[i] = to_byte(acc, p);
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

  // Vertical pass first: it is the cheaper one per sample (sixteen samples per
  // vector, against one pixel in the horizontal pass), so it takes the
  // full-width share of the work and the horizontal pass only sees the output
  // rows.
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
