/*
 * Supplies the metadata reader and the image steps shared by the projectors. from_vision_metadata
 * overlays the SDK's metadata on given defaults through read_size and read_triple. Preprocessing
 * can chain to_unit_array (bytes to 0..1 floats), _pad_to (centring on a filled canvas),
 * _normalize (per-channel mean and std) and _format_for_encoder (optional split into channel
 * planes). Each step after the first checks for an h x w x 3 tensor. The SIMD loops handle whole
 * blocks and leave the tail to scalar loops.
 */
#include "projectors/base.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/errors.h"

namespace tavllm::projectors {
namespace {

// Rank 3 with three channels; the first two sides may be any size, zero included.
void require_hwc3(const FloatTensor& array, const char* what) {
  if (array.shape.size() != 3 || array.shape[2] != 3) {
    throw ValueError(std::string(what) + " expects an array of shape (h, w, 3), got " +
                     shape_text(array.shape));
  }
}

// A tensor of `shape` whose samples are all about to be written. Zero-filled
// by the vector (a memset), not by FloatTensor's per-element fill.
FloatTensor blank_tensor(std::vector<size_t> shape) {
  FloatTensor t;
  // An empty shape gives one element; any zero side gives none.
  size_t n = 1;
  for (size_t d : shape) n *= d;
  t.shape = std::move(shape);
  t.data.resize(n);
  return t;
}

// An integer entry of the metadata, or nullopt when absent or below 1.
std::optional<int64_t> read_size(const Json& metadata, const char* key) {
  auto it = metadata.find(key);
  if (it == metadata.end()) return std::nullopt;
  if (!it->is_number() || it->is_boolean()) {
    throw TypeError(std::string("vision metadata '") + key + "' must be a number, got " +
                    kind_name(*it));
  }
  // Fractions truncate toward zero: 13.9 gives 13, and 0.5 gives 0, which the next check treats as
  // absent.
  const int64_t value =
      it->is_number_float() ? static_cast<int64_t>(it->get<double>()) : it->get<int64_t>();
  // Zero and negatives return nullopt, so the caller's default is kept.
  if (value < 1) return std::nullopt;
  return value;
}

void read_triple(const Json& metadata, const char* key, std::array<float, 3>& out) {
  auto it = metadata.find(key);
  if (it == metadata.end()) return;
  if (!it->is_array()) {
    throw TypeError(std::string("vision metadata '") + key + "' must be a list, got " +
                    kind_name(*it));
  }
  // Element types are checked before the count, so ["a"] fails with TypeError, not ValueError.
  // Nothing is written to `out` unless all checks pass.
  for (const Json& v : *it) {
    if (!v.is_number() || v.is_boolean()) {
      throw TypeError(std::string("vision metadata '") + key + "' must hold numbers, got " +
                      kind_name(v));
    }
  }
  if (it->size() != 3) {
    throw ValueError(std::string("vision metadata '") + key +
                     "' must hold three values, got " + std::to_string(it->size()));
  }
  for (size_t c = 0; c < 3; ++c) out[c] = (*it)[c].get<float>();
}

}  // namespace

ProjectorConfig ProjectorConfig::from_vision_metadata(const Json& vision_metadata,
                                                      const ProjectorConfig& defaults) {
  if (!vision_metadata.is_object()) {
    throw argument_type_error("vision_metadata", "dict", kind_name(vision_metadata));
  }
  ProjectorConfig config = defaults;
  config.image_size = read_size(vision_metadata, "image_size").value_or(defaults.image_size);
  config.patch_size = read_size(vision_metadata, "patch_size").value_or(defaults.patch_size);
  config.spatial_merge_size =
      read_size(vision_metadata, "spatial_merge_size").value_or(defaults.spatial_merge_size);
  // Defaults to the image_size just read, not to defaults.image_size: metadata {"image_size": 336}
  // gives a 336 x 336 model input even when the defaults say 448.
  config.model_width = read_size(vision_metadata, "model_width").value_or(config.image_size);
  config.model_height = read_size(vision_metadata, "model_height").value_or(config.image_size);
  read_triple(vision_metadata, "image_mean", config.image_mean);
  read_triple(vision_metadata, "image_std", config.image_std);
  if (auto it = vision_metadata.find("image_fmt"); it != vision_metadata.end()) {
    if (!it->is_number_integer()) {
      throw TypeError(std::string("vision metadata 'image_fmt' must be an integer, got ") +
                      kind_name(*it));
    }
    // Any non-zero integer means channels first, e.g. 2 becomes 1; a float throws.
    config.image_fmt = it->get<int64_t>() != 0 ? 1 : 0;
  }
  return config;
}

BaseProjector::~BaseProjector() = default;

// The SIMD loops below do per sample exactly what their scalar remainders do
// (IEEE division and subtraction lane by lane), so results do not depend on
// where a sample falls.

FloatTensor BaseProjector::to_unit_array(const RgbImage& image) {
  // Reads height*width*3 bytes from image.data, one per sample.
  FloatTensor out = blank_tensor({image.height, image.width, 3});
  const uint8_t* in = image.data.data();
  float* dst = out.data.data();
  const size_t n = out.data.size();
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128 d = _mm_set1_ps(255.0f);
  // Sixteen bytes per step. Unpacking against zero widens them to 16 and then 32 bits before
  // conversion, so byte 255 becomes 1.0f and 0 becomes 0.0f, as in the scalar tail.
  for (; i + 16 <= n; i += 16) {
    const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i lo = _mm_unpacklo_epi8(px, zero);
    const __m128i hi = _mm_unpackhi_epi8(px, zero);
    _mm_storeu_ps(dst + i, _mm_div_ps(_mm_cvtepi32_ps(_mm_unpacklo_epi16(lo, zero)), d));
    _mm_storeu_ps(dst + i + 4, _mm_div_ps(_mm_cvtepi32_ps(_mm_unpackhi_epi16(lo, zero)), d));
    _mm_storeu_ps(dst + i + 8, _mm_div_ps(_mm_cvtepi32_ps(_mm_unpacklo_epi16(hi, zero)), d));
    _mm_storeu_ps(dst + i + 12, _mm_div_ps(_mm_cvtepi32_ps(_mm_unpackhi_epi16(hi, zero)), d));
  }
#endif
  for (; i < n; ++i) dst[i] = static_cast<float>(in[i]) / 255.0f;
  return out;
}

FloatTensor BaseProjector::_pad_to(const FloatTensor& array, int64_t target_width,
                                   int64_t target_height, float fill) {
  require_hwc3(array, "_pad_to");
  const size_t h = array.shape[0];
  const size_t w = array.shape[1];
  // Negative targets are refused before the cast to size_t, which would otherwise turn them into
  // huge sizes.
  if (target_width < 0 || target_height < 0 || w > static_cast<size_t>(target_width) ||
      h > static_cast<size_t>(target_height)) {
    throw ValueError("cannot pad an image of " + std::to_string(w) + "x" + std::to_string(h) +
                     " to " + std::to_string(target_width) + "x" +
                     std::to_string(target_height));
  }
  const size_t tw = static_cast<size_t>(target_width);
  const size_t th = static_cast<size_t>(target_height);
  FloatTensor out = blank_tensor({th, tw, 3});
  // Integer halving puts the odd pixel after the image: w = 3 in tw = 6 gives x_off = 1, one fill
  // column on the left and two on the right.
  const size_t x_off = (tw - w) / 2;
  const size_t y_off = (th - h) / 2;
  float* dst = out.data.data();
  // Fill only what the image does not cover.
  auto fill_run = [&](size_t begin, size_t count) { std::fill_n(dst + begin, count, fill); };
  // Writes the rows above the image, then for each image row its left margin, pixels and right
  // margin, then the rows below, so each output sample is written once.
  fill_run(0, y_off * tw * 3);
  for (size_t r = 0; r < h; ++r) {
    const size_t row = (y_off + r) * tw * 3;
    fill_run(row, x_off * 3);
    std::copy_n(&array.data[r * w * 3], w * 3, dst + row + x_off * 3);
    fill_run(row + (x_off + w) * 3, (tw - x_off - w) * 3);
  }
  fill_run((y_off + h) * tw * 3, (th - y_off - h) * tw * 3);
  return out;
}

// Takes the tensor by value and rewrites it in place, so a moved-in tensor is normalised without a
// copy.
FloatTensor BaseProjector::_normalize(FloatTensor array) const {
  require_hwc3(array, "_normalize");
  const auto& mean = config_.image_mean;
  const auto& stdev = config_.image_std;
  float* v = array.data.data();
  const size_t n = array.data.size();
  size_t i = 0;
#if defined(__SSE2__)
  // Four pixels (twelve samples) per step; the channel pattern repeats.
  const __m128 m0 = _mm_setr_ps(mean[0], mean[1], mean[2], mean[0]);
  const __m128 m1 = _mm_setr_ps(mean[1], mean[2], mean[0], mean[1]);
  const __m128 m2 = _mm_setr_ps(mean[2], mean[0], mean[1], mean[2]);
  const __m128 s0 = _mm_setr_ps(stdev[0], stdev[1], stdev[2], stdev[0]);
  const __m128 s1 = _mm_setr_ps(stdev[1], stdev[2], stdev[0], stdev[1]);
  const __m128 s2 = _mm_setr_ps(stdev[2], stdev[0], stdev[1], stdev[2]);
  // Twelve samples hold a whole number of channel cycles, so the three patterns above fit every
  // step unchanged.
  for (; i + 12 <= n; i += 12) {
    _mm_storeu_ps(v + i, _mm_div_ps(_mm_sub_ps(_mm_loadu_ps(v + i), m0), s0));
    _mm_storeu_ps(v + i + 4, _mm_div_ps(_mm_sub_ps(_mm_loadu_ps(v + i + 4), m1), s1));
    _mm_storeu_ps(v + i + 8, _mm_div_ps(_mm_sub_ps(_mm_loadu_ps(v + i + 8), m2), s2));
  }
#endif
  // The shape check makes n a multiple of 3, so stepping by 3 ends exactly at n.
  for (; i < n; i += 3) {
    v[i + 0] = (v[i + 0] - mean[0]) / stdev[0];
    v[i + 1] = (v[i + 1] - mean[1]) / stdev[1];
    v[i + 2] = (v[i + 2] - mean[2]) / stdev[2];
  }
  return array;
}

FloatTensor BaseProjector::_format_for_encoder(FloatTensor array) const {
  require_hwc3(array, "_format_for_encoder");
  // Channels last: the normalised tensor is already in the encoder's layout.
  if (config_.image_fmt == 0) return array;
  const size_t h = array.shape[0];
  const size_t w = array.shape[1];
  const size_t plane = h * w;
  FloatTensor out = blank_tensor({3, h, w});
  const float* in = array.data.data();
  float* r = out.data.data();
  float* g = r + plane;
  float* b = g + plane;
  size_t i = 0;
#if defined(__SSE2__)
  // Four pixels per step: [r0 g0 b0 r1] [g1 b1 r2 g2] [b2 r3 g3 b3] -> planes.
  for (; i + 4 <= plane; i += 4) {
    const __m128 a = _mm_loadu_ps(in + i * 3);
    const __m128 m = _mm_loadu_ps(in + i * 3 + 4);
    const __m128 c = _mm_loadu_ps(in + i * 3 + 8);
    const __m128 r_bc = _mm_shuffle_ps(m, c, _MM_SHUFFLE(0, 1, 0, 2));  // m2 . c1 .
    const __m128 g_ab = _mm_shuffle_ps(a, m, _MM_SHUFFLE(0, 0, 0, 1));  // a1 . m0 .
    const __m128 g_bc = _mm_shuffle_ps(m, c, _MM_SHUFFLE(0, 2, 0, 3));  // m3 . c2 .
    const __m128 b_ab = _mm_shuffle_ps(a, m, _MM_SHUFFLE(0, 1, 0, 2));  // a2 . m1 .
    const __m128 b_cc = _mm_shuffle_ps(c, c, _MM_SHUFFLE(0, 3, 0, 0));  // c0 . c3 .
    // Each helper holds its two wanted samples in lanes 0 and 2. The final shuffles take lanes 0
    // and 3 of a for red, and lanes 0 and 2 of both helpers for green and blue, giving pixels 0 to
    // 3 in order.
    _mm_storeu_ps(r + i, _mm_shuffle_ps(a, r_bc, _MM_SHUFFLE(2, 0, 3, 0)));
    _mm_storeu_ps(g + i, _mm_shuffle_ps(g_ab, g_bc, _MM_SHUFFLE(2, 0, 2, 0)));
    _mm_storeu_ps(b + i, _mm_shuffle_ps(b_ab, b_cc, _MM_SHUFFLE(2, 0, 2, 0)));
  }
#endif
  // Pixels left over when the plane size is not a multiple of four, e.g. the last two of six.
  for (; i < plane; ++i) {
    r[i] = in[i * 3 + 0];
    g[i] = in[i * 3 + 1];
    b[i] = in[i * 3 + 2];
  }
  return out;
}

int64_t BaseProjector::floor_div(int64_t a, int64_t b) {
  if (b == 0) throw ArithmeticError("integer division or modulo by zero");
  int64_t q = a / b;
  // C++ division truncates toward zero, so a remainder with mixed signs means the quotient must
  // drop by one. For example, -7 / 2 gives -3 with remainder -1, which becomes -4, and 7 / -2 also
  // gives -4.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace tavllm::projectors
