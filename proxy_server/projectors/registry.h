// The projector registry: the image projector of each vision-language model
// family, by the projector type the NPU SDK reports.
//
//   "qwen2vl_merger"    PatchmergeProjector   (Qwen2-VL)
//   "qwen2.5vl_merger"  WinmergeProjector     (Qwen2.5-VL)
//   "qwen3vl_merger"    DeepstackProjector    (Qwen3-VL)
//   "internvl"          TilesProjector        (InternVL)
//
// Thread safety: the table is fixed; any thread may call at any time.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "projectors/base.h"

namespace tavllm::projectors {

// A new projector for `projector_type` (exact, case-sensitive), configured by
// the family's defaults overlaid with `vision_metadata` (see
// ProjectorConfig::from_vision_metadata; the map may be empty when the type
// came from the model's settings). The caller owns the result.
//
// Family defaults: patch size 14 (16 for Qwen3-VL), merge size 2, image and
// model size 448, normalisation of the family's vision tower (CLIP statistics
// for the Qwen families, ImageNet statistics for InternVL), channels first.
//
// Throws ValueError for a projector type no projector serves, and what
// from_vision_metadata throws for a malformed map.
std::unique_ptr<BaseProjector> get_projector(std::string_view projector_type,
                                             const Json& vision_metadata);

// The projector types get_projector serves, in the order above.
std::vector<std::string> projector_types();

}  // namespace tavllm::projectors
