// The image-marker texts of vision chat templates: the defaults of the
// model settings (vision_start, vision_end, image_pad) and the variables
// every chat template sees unless the caller passes its own.
#pragma once

#include <string_view>

namespace tavllm::promptcraft {

inline constexpr std::string_view kDefaultImagePad = "<|image_pad|>";
inline constexpr std::string_view kDefaultVisionStart = "<|vision_start|>";
inline constexpr std::string_view kDefaultVisionEnd = "<|vision_end|>";

}  // namespace tavllm::promptcraft
