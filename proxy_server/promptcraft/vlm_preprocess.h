// Preparation of one decoded image for a vision-language model's encoder:
// pad to a grey square, resize, scale, normalise, channels first.
//
// Thread safety: pure apart from one debug log line; any thread may call.
#pragma once

#include <cstdint>

#include "core/image.h"
#include "core/json.h"

namespace tavllm::promptcraft {

// Turns `image` into a new float32 tensor of shape (3, target height, target
// width), channels red, green, blue, rows top to bottom:
//   1. the image is centred on an S x S canvas of grey 128 (S = its longer
//      side; an odd padding puts the extra row at the bottom, the extra column
//      at the right);
//   2. the target is model_width x model_height when both are > 0; otherwise
//      a square whose side is the largest multiple of patch_size x merge_size
//      not above S, and at least patch_size x merge_size;
//   3. the canvas is resampled to the target (resize_bilinear), divided by
//      255, then normalised per channel as (x - mean) / std.
//
// `preprocess_cfg` keys (default when absent): "image_mean" and "image_std"
// ([0.5, 0.5, 0.5] each, three numbers), and only when the target is derived,
// "patch_size" (16), "merge_size" (2) and "size" (a map; its "longest_edge"
// limits nothing).
//
// Throws TypeError when `preprocess_cfg` is not a map or a statistic is not a
// list of numbers, ValueError when a statistic does not hold exactly three
// values or a derived side would not be positive, ArithmeticError when
// patch_size x merge_size is 0. Logs "Preprocessed VLM image: ..." at debug
// level on the "promptcraft" logger on success.
FloatTensor preprocess_vlm_image(const RgbImage& image, const Json& preprocess_cfg,
                                 int64_t model_width = 0, int64_t model_height = 0);

}  // namespace tavllm::promptcraft
