/*
 * Computes the one-token-per-patch geometry of the tiles projector and stretches images straight
 * to the model size for its encoder.
 */
#include "projectors/tiles.h"

#include <string>

#include "core/errors.h"
#include "promptcraft/image_resize.h"

namespace tavllm::projectors {

TilesProjector::~TilesProjector() = default;

int64_t TilesProjector::n_image_tokens() const {
  // No merge step: image 448 with patch 14 gives a grid of 32, so 1024 tokens.
  const int64_t grid = floor_div(image_size(), patch_size());
  return grid * grid;
}

int64_t TilesProjector::mrope_width() const { return 0; }

int64_t TilesProjector::mrope_height() const { return 0; }

FloatTensor TilesProjector::preprocess(const RgbImage& image) const {
  const int64_t target_w = model_width();
  const int64_t target_h = model_height();
  // A non-positive model size is refused before the cast to size_t below, where a negative value
  // would wrap to a huge size.
  if (target_w <= 0 || target_h <= 0) {
    throw ValueError("height and width must be > 0 (model size " + std::to_string(target_w) +
                     "x" + std::to_string(target_h) + ")");
  }
  const RgbImage resized = promptcraft::resize_bilinear(image, static_cast<size_t>(target_w),
                                                        static_cast<size_t>(target_h));
  return _format_for_encoder(_normalize(to_unit_array(resized)));
}

}  // namespace tavllm::projectors
