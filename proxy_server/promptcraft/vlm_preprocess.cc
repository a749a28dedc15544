/*
 * Turns one decoded image into the planar float tensor a vision encoder takes.
 * preprocess_vlm_image first reads and checks both statistics, so a bad mean or std throws before
 * any pixel work. It then pads the image to a grey square and picks the target size, either from
 * the model dimensions or from derived_side. Finally it resizes with resize_bilinear, scales and
 * normalises each channel, and logs the value range when debug logging is on. The patch and merge
 * settings are read only on the derived path.
 */
#include "promptcraft/vlm_preprocess.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "core/errors.h"
#include "core/log.h"
#include "promptcraft/image_messages.h"
#include "promptcraft/image_resize.h"

namespace tavllm::promptcraft {
namespace {

constexpr uint8_t kCanvasGrey = 128;

// Checks run in a fixed order: list kind, then every element is a number, then the count. So ["a"]
// fails on its element, not its length, and [1, 2] fails with "got 2".
std::array<float, 3> read_statistic(const Json& cfg, const char* key) {
  auto it = cfg.find(key);
  if (it == cfg.end()) return {0.5f, 0.5f, 0.5f};
  const Json& value = *it;
  if (!value.is_array()) {
    throw ValueError(std::string(key) + " must be a list of three numbers, got " +
                     kind_name(value));
  }
  for (const Json& v : value) {
    if (!v.is_number()) {
      throw TypeError(std::string(key) + " must hold numbers, got " + kind_name(v));
    }
  }
  if (value.size() != 3) {
    throw ValueError(std::string(key) + " must hold exactly three values, got " +
                     std::to_string(value.size()));
  }
  return {value[0].get<float>(), value[1].get<float>(), value[2].get<float>()};
}

int64_t read_int(const Json& cfg, const char* key, int64_t fallback) {
  auto it = cfg.find(key);
  if (it == cfg.end()) return fallback;
  // Only JSON integers pass: 16.0 or true throws, even though 16.0 is a whole number.
  if (!it->is_number_integer()) {
    throw TypeError(std::string(key) + " must be an integer, got " + kind_name(*it));
  }
  return it->get<int64_t>();
}

// Side of the square target derived from the canvas side `s`.
int64_t derived_side(const Json& cfg, int64_t s) {
  const int64_t p = read_int(cfg, "patch_size", 16);
  const int64_t m = read_int(cfg, "merge_size", 2);
  // Only the kind of "size" is checked; nothing inside it is read.
  if (auto size = cfg.find("size"); size != cfg.end() && !size->is_object()) {
    throw TypeError(std::string("size must be a map, got ") + kind_name(*size));
  }
  const int64_t unit = p * m;
  if (unit == 0) throw ArithmeticError("integer division or modulo by zero");
  if (unit < 0) {
    throw ValueError("patch_size x merge_size must be positive, got " + std::to_string(unit));
  }
  // Integer division rounds the side down to a whole number of units. With s = 500 and the
  // defaults 16 and 2, the unit is 32, the grid is 15 and the side is 480. With s = 20 the grid is
  // 0, so the side is raised to 32.
  const int64_t grid = s / unit;
  return grid > 0 ? grid * unit : unit;
}

std::string shape_text(size_t a, size_t b, size_t c) {
  return "(" + std::to_string(a) + ", " + std::to_string(b) + ", " + std::to_string(c) + ")";
}

}  // namespace

FloatTensor preprocess_vlm_image(const RgbImage& image, const Json& preprocess_cfg,
                                 int64_t model_width, int64_t model_height) {
  if (!preprocess_cfg.is_object()) {
    throw argument_type_error("preprocess_cfg", "dict", kind_name(preprocess_cfg));
  }
  const std::array<float, 3> mean = read_statistic(preprocess_cfg, "image_mean");
  const std::array<float, 3> stdev = read_statistic(preprocess_cfg, "image_std");

  const size_t h = image.height;
  const size_t w = image.width;
  const size_t s = std::max(h, w);

  // Centre the image on a grey square canvas.
  RgbImage canvas(s, s, kCanvasGrey);
  // Floor division puts any odd remainder after the image. With s = 7 and w = 4, x_off is 1, so
  // one grey column sits on the left and two on the right.
  const size_t x_off = (s - w) / 2;
  const size_t y_off = (s - h) / 2;
  for (size_t r = 0; r < h; ++r) {
    // Each source row is w * 3 interleaved RGB bytes copied whole; the destination starts at row
    // y_off + r, using the canvas stride s.
    std::copy_n(&image.data[r * w * 3], w * 3, &canvas.data[((y_off + r) * s + x_off) * 3]);
  }

  size_t target_w = 0;
  size_t target_h = 0;
  // Both dimensions must be positive; a single positive one still falls back to the derived
  // square.
  if (model_width > 0 && model_height > 0) {
    target_w = static_cast<size_t>(model_width);
    target_h = static_cast<size_t>(model_height);
  } else {
    target_w = target_h = static_cast<size_t>(derived_side(preprocess_cfg, static_cast<int64_t>(s)));
  }

  const RgbImage resized = resize_bilinear(canvas, target_w, target_h);

  // Scale, normalise and go channels first, all in float32.
  FloatTensor out({3, target_h, target_w});
  const size_t plane = target_h * target_w;
  for (size_t c = 0; c < 3; ++c) {
    float* dst = &out.data[c * plane];
    // src starts at channel c and steps by 3 per pixel, which turns interleaved RGB into plane c
    // of the output.
    const uint8_t* src = &resized.data[c];
    for (size_t i = 0; i < plane; ++i) {
      const float x = static_cast<float>(src[i * 3]) / 255.0f;
      dst[i] = (x - mean[c]) / stdev[c];
    }
  }

  auto& logger = log::get("promptcraft");
  // The full scan for min and max runs only when debug is enabled, so it costs nothing otherwise.
  if (logger.should_log(spdlog::level::debug)) {
    // Like an array's min() and max(): any NaN (a zero deviation meeting
    // the mean) makes both NaN, printed "nan" without a sign.
    double lo = std::numeric_limits<double>::infinity();
    double hi = -lo;
    bool nan = false;
    for (const float x : out.data) {
      nan = nan || std::isnan(x);
      lo = std::min(lo, static_cast<double>(x));
      hi = std::max(hi, static_cast<double>(x));
    }
    if (nan) lo = hi = std::numeric_limits<double>::quiet_NaN();
    const std::string shape = shape_text(3, target_h, target_w);
    char line[256];
    // snprintf cuts the message off at the 256-byte buffer.
    std::snprintf(line, sizeof line, kMsgPreprocessedVlm, shape.c_str(), lo, hi);
    logger.debug("{}", line);
  }
  return out;
}

}  // namespace tavllm::promptcraft
