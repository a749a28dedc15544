// Projector of InternVL (projector type "internvl"): every patch is one
// token, no M-RoPE grid, and the image is stretched to the encoder's input
// size without keeping its aspect ratio and without padding.
#pragma once

#include "projectors/base.h"

namespace tavllm::projectors {

class TilesProjector : public BaseProjector {
 public:
  using BaseProjector::BaseProjector;
  ~TilesProjector() override;

  // grid x grid with grid = image_size / patch_size (floor); spatial_merge_size
  // is not used. Throws ArithmeticError when patch_size is 0.
  int64_t n_image_tokens() const override;
  // Always 0: the model has no M-RoPE grid.
  int64_t mrope_width() const override;
  int64_t mrope_height() const override;

  // Resizes the image straight to model_width x model_height (bilinear),
  // scales to 0..1, normalises and lays out for the encoder. One image gives
  // one encoder input. Throws ValueError for an empty image or a model size
  // that is not positive.
  FloatTensor preprocess(const RgbImage& image) const override;
};

}  // namespace tavllm::projectors
