// Projector of the patch-merge encoders (Qwen2-VL, projector type
// "qwen2vl_merger"): square patches, `spatial_merge_size` x
// `spatial_merge_size` neighbouring patches merged into one token.
#pragma once

#include "projectors/base.h"

namespace tavllm::projectors {

class PatchmergeProjector : public BaseProjector {
 public:
  using BaseProjector::BaseProjector;
  ~PatchmergeProjector() override;

  // grid x grid, where grid = (image_size / patch_size) / spatial_merge_size,
  // floor divisions left to right. Throws ArithmeticError on a zero divisor.
  int64_t n_image_tokens() const override;
  // grid, as above.
  int64_t mrope_width() const override;
  int64_t mrope_height() const override;

  // Fits the image into model_width x model_height with its aspect ratio kept
  // (scale = min(model_width / w, model_height / h); each side w x scale,
  // h x scale truncated, so the scaling side may fall one pixel short),
  // resizes bilinearly, scales to 0..1, pads with 0.5 to the model size
  // (_pad_to), normalises and lays out for the encoder.
  // Throws ArithmeticError for an empty image, ValueError when a side
  // truncates to 0 (an image far wider or taller than the model's ratio).
  FloatTensor preprocess(const RgbImage& image) const override;

 private:
  int64_t grid() const;
};

}  // namespace tavllm::projectors
