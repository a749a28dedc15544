#include "promptcraft/image_resize.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/errors.h"

namespace tavllm::promptcraft {
namespace {

// Fixed-point weights: 22 fraction bits leave room for 255 x (sum of weights)
// plus the rounding term inside an int32 accumulator (2 bits of headroom).
constexpr int kPrecisionBits = 32 - 8 - 2;
constexpr int32_t kRoundHalf = int32_t{1} << (kPrecisionBits - 1);

// Weights of one axis: for output index i, `first[i]` is the first source
// index and `count[i]` the number of taps, whose weights start at
// `weights[i * taps]`.
struct AxisWeights {
  size_t taps = 0;
  std::vector<size_t> first;
  std::vector<size_t> count;
  std::vector<int32_t> weights;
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

  AxisWeights axis;
  axis.taps = static_cast<size_t>(std::ceil(support)) * 2 + 1;
  axis.first.resize(out_size);
  axis.count.resize(out_size);
  axis.weights.assign(out_size * axis.taps, 0);
  std::vector<double> k(axis.taps);

  for (size_t i = 0; i < out_size; ++i) {
    const double center = (static_cast<double>(i) + 0.5) * scale;
    // Truncation toward zero, as a C cast: the window starts at the first
    // source pixel whose centre lies within `support` of `center`.
    const double lo = center - support + 0.5;
    const double hi = center + support + 0.5;
    const size_t xmin = lo > 0.0 ? static_cast<size_t>(lo) : 0;
    const size_t xmax = std::min(static_cast<size_t>(hi), in_size);
    const size_t n = std::min(xmax > xmin ? xmax - xmin : 0, axis.taps);

    double total = 0.0;
    for (size_t x = 0; x < n; ++x) {
      const double w =
          triangle((static_cast<double>(x + xmin) - center + 0.5) * inv_filter_scale);
      k[x] = w;
      total += w;
    }
    int32_t* out = &axis.weights[i * axis.taps];
    for (size_t x = 0; x < n; ++x) {
      const double w = total != 0.0 ? k[x] / total : 0.0;
      out[x] = static_cast<int32_t>(std::trunc(w * (1 << kPrecisionBits) + (w < 0 ? -0.5 : 0.5)));
    }
    axis.first[i] = xmin;
    axis.count[i] = n;
  }
  return axis;
}

inline uint8_t clip8(int32_t acc) {
  const int32_t v = acc >> kPrecisionBits;
  return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// Resamples rows [row_begin, row_begin + rows) of `src` horizontally.
void pass_horizontal(const RgbImage& src, size_t row_begin, size_t rows, const AxisWeights& axis,
                     RgbImage& dst) {
  const size_t out_w = dst.width;
  for (size_t y = 0; y < rows; ++y) {
    const uint8_t* in = &src.data[(row_begin + y) * src.width * 3];
    uint8_t* out = &dst.data[y * out_w * 3];
    for (size_t x = 0; x < out_w; ++x) {
      const int32_t* k = &axis.weights[x * axis.taps];
      const uint8_t* p = in + axis.first[x] * 3;
      int32_t r = kRoundHalf;
      int32_t g = kRoundHalf;
      int32_t b = kRoundHalf;
      for (size_t t = 0, n = axis.count[x]; t < n; ++t, p += 3) {
        r += p[0] * k[t];
        g += p[1] * k[t];
        b += p[2] * k[t];
      }
      out[x * 3 + 0] = clip8(r);
      out[x * 3 + 1] = clip8(g);
      out[x * 3 + 2] = clip8(b);
    }
  }
}

// Resamples `src` vertically; `axis.first` is relative to `src`'s first row,
// minus `row_offset`.
void pass_vertical(const RgbImage& src, size_t row_offset, const AxisWeights& axis,
                   RgbImage& dst) {
  const size_t row_bytes = src.width * 3;
  std::vector<int32_t> acc(row_bytes);
  for (size_t y = 0; y < dst.height; ++y) {
    const int32_t* k = &axis.weights[y * axis.taps];
    const size_t first = axis.first[y] - row_offset;
    std::fill(acc.begin(), acc.end(), kRoundHalf);
    // Row by row, so the inner loop runs over contiguous bytes and vectorises.
    for (size_t t = 0, n = axis.count[y]; t < n; ++t) {
      const uint8_t* in = &src.data[(first + t) * row_bytes];
      const int32_t w = k[t];
      for (size_t i = 0; i < row_bytes; ++i) acc[i] += in[i] * w;
    }
    uint8_t* out = &dst.data[y * row_bytes];
    for (size_t i = 0; i < row_bytes; ++i) out[i] = clip8(acc[i]);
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

  if (!need_v) {
    RgbImage out(image.height, width);
    pass_horizontal(image, 0, image.height, compute_weights(image.width, width), out);
    return out;
  }

  AxisWeights vertical = compute_weights(image.height, height);
  if (!need_h) {
    RgbImage out(height, image.width);
    pass_vertical(image, 0, vertical, out);
    return out;
  }

  // Only the source rows the vertical pass reads need the horizontal pass.
  const size_t row_begin = vertical.first.front();
  const size_t row_end = vertical.first.back() + vertical.count.back();
  RgbImage temp(row_end - row_begin, width);
  pass_horizontal(image, row_begin, temp.height, compute_weights(image.width, width), temp);
  RgbImage out(height, width);
  pass_vertical(temp, row_begin, vertical, out);
  return out;
}

}  // namespace tavllm::promptcraft
