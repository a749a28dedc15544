/*
 * Computes the token grid and M-RoPE sides of patch-merge projectors and prepares images for their
 * encoder. The token count and both M-RoPE sides all come from one grid() value, so the token
 * count is always that side squared. preprocess keeps the aspect ratio while resizing, then passes
 * the result through the base class's padding, normalisation and layout steps in that order.
 */
#include "projectors/patchmerge.h"

#include <algorithm>
#include <string>

#include "core/errors.h"
#include "promptcraft/image_resize.h"

namespace tavllm::projectors {

PatchmergeProjector::~PatchmergeProjector() = default;

int64_t PatchmergeProjector::grid() const {
  // Two floor divisions, left to right: image 448, patch 14, merge 2 gives 448/14 = 32, then 32/2
  // = 16, so 256 tokens.
  return floor_div(floor_div(image_size(), patch_size()), spatial_merge_size());
}

int64_t PatchmergeProjector::n_image_tokens() const {
  const int64_t g = grid();
  return g * g;
}

int64_t PatchmergeProjector::mrope_width() const { return grid(); }

int64_t PatchmergeProjector::mrope_height() const { return grid(); }

FloatTensor PatchmergeProjector::preprocess(const RgbImage& image) const {
  const int64_t target_w = model_width();
  const int64_t target_h = model_height();
  if (image.width == 0 || image.height == 0) {
    throw ArithmeticError("float division by zero (image of " + std::to_string(image.width) +
                          "x" + std::to_string(image.height) + ")");
  }
  const double w = static_cast<double>(image.width);
  const double h = static_cast<double>(image.height);
  // The tighter side decides: 896x672 into 448x448 gives scale min(0.5, 0.667) = 0.5, so 448x336
  // before padding fills the height.
  const double scale = std::min(static_cast<double>(target_w) / w,
                                static_cast<double>(target_h) / h);
  // Truncation toward zero, no rounding and no clamping: the scaling side can
  // come out one pixel short of its target, and _pad_to fills that gap.
  const int64_t new_w = static_cast<int64_t>(w * scale);
  const int64_t new_h = static_cast<int64_t>(h * scale);
  // A very thin image truncates a side to zero: 1000x1 into 448x448 gives scale 0.448 and height
  // int(0.448) = 0.
  if (new_w <= 0 || new_h <= 0) {
    throw ValueError("height and width must be > 0 (image of " + std::to_string(image.width) +
                     "x" + std::to_string(image.height) + " fitted to " +
                     std::to_string(new_w) + "x" + std::to_string(new_h) + ")");
  }
  const RgbImage resized = promptcraft::resize_bilinear(image, static_cast<size_t>(new_w),
                                                        static_cast<size_t>(new_h));
  FloatTensor padded = _pad_to(to_unit_array(resized), target_w, target_h, /*fill=*/0.5f);
  return _format_for_encoder(_normalize(std::move(padded)));
}

}  // namespace tavllm::projectors
