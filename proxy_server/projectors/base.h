// The base of the image projectors: the geometry of a vision encoder and the
// steps every projector shares (padding, normalisation, encoder layout).
//
// A projector answers three questions for one vision-language model family:
// how many image tokens an image becomes, the M-RoPE position grid of those
// tokens, and how a decoded RGB image becomes the encoder's float input.
//
// Projectors are immutable after construction; any thread may use one.
#pragma once

#include <array>
#include <cstdint>

#include "core/image.h"
#include "core/json.h"

namespace tavllm::projectors {

// Geometry and normalisation of one vision encoder. Sizes are in pixels.
struct ProjectorConfig {
  int64_t image_size = 448;        // side of the square image the encoder is built for
  int64_t patch_size = 14;         // side of one encoder patch
  int64_t spatial_merge_size = 2;  // patches merged into one token along each side
  int64_t model_width = 448;       // width of the encoder input
  int64_t model_height = 448;      // height of the encoder input
  std::array<float, 3> image_mean{0.5f, 0.5f, 0.5f};  // red, green, blue, on the 0..1 scale
  std::array<float, 3> image_std{0.5f, 0.5f, 0.5f};
  int image_fmt = 1;  // 1: channels first (3 x H x W); 0: channels last (H x W x 3)

  bool operator==(const ProjectorConfig&) const = default;

  // `defaults` overlaid with the SDK's vision metadata map. Integer entries
  // below 1 count as absent (the SDK leaves unused fields zero);
  // "model_width"/"model_height" default to the resulting image_size. Other
  // keys are ignored; an empty map gives `defaults` with the model size set
  // to its image_size.
  // Throws TypeError when `vision_metadata` is not a map or a used entry is
  // not a number (a list of three numbers for "image_mean"/"image_std"),
  // ValueError when such a list does not hold exactly three values.
  static ProjectorConfig from_vision_metadata(const Json& vision_metadata,
                                              const ProjectorConfig& defaults);
};

class BaseProjector {
 public:
  explicit BaseProjector(const ProjectorConfig& config) : config_(config) {}
  virtual ~BaseProjector();
  BaseProjector(const BaseProjector&) = delete;
  BaseProjector& operator=(const BaseProjector&) = delete;

  int64_t image_size() const { return config_.image_size; }
  int64_t patch_size() const { return config_.patch_size; }
  int64_t spatial_merge_size() const { return config_.spatial_merge_size; }
  int64_t model_width() const { return config_.model_width; }
  int64_t model_height() const { return config_.model_height; }
  const ProjectorConfig& config() const { return config_; }

  // Image tokens one image becomes. Throws ArithmeticError on a zero size.
  virtual int64_t n_image_tokens() const = 0;
  // Width and height of the tokens' M-RoPE grid (0 when the model has none).
  virtual int64_t mrope_width() const = 0;
  virtual int64_t mrope_height() const = 0;
  // The encoder input for `image`, a new tensor in the layout _format_for_encoder
  // gives. Throws ValueError or ArithmeticError for an image that cannot be
  // fitted (empty, or a side that would shrink to 0 pixels).
  virtual FloatTensor preprocess(const RgbImage& image) const = 0;

 protected:
  // `image` as a height x width x 3 float tensor with samples divided by 255
  // (0..1).
  static FloatTensor to_unit_array(const RgbImage& image);

  // `array` (h x w x 3) centred on a target_height x target_width x 3 tensor
  // filled with `fill`; an odd margin puts the extra row at the bottom and the
  // extra column at the right. Throws ValueError when `array` is not h x w x 3
  // or does not fit.
  static FloatTensor _pad_to(const FloatTensor& array, int64_t target_width,
                             int64_t target_height, float fill);

  // `array` (h x w x 3, samples 0..1) normalised per channel as
  // (x - image_mean) / image_std, in float32. Throws ValueError for another shape.
  FloatTensor _normalize(FloatTensor array) const;

  // The normalised h x w x 3 tensor in the encoder's layout: 3 x h x w when
  // image_fmt is non-zero, unchanged when it is 0.
  FloatTensor _format_for_encoder(FloatTensor array) const;

  // Floor division of whole numbers; throws ArithmeticError when b is 0.
  static int64_t floor_div(int64_t a, int64_t b);

 private:
  const ProjectorConfig config_;
};

}  // namespace tavllm::projectors
