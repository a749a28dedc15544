// Projector of Qwen3-VL (projector type "qwen3vl_merger"). Geometry and
// preprocessing are those of PatchmergeProjector; model variants differ only in
// the spatial_merge_size of their configuration.
#pragma once

#include "projectors/patchmerge.h"

namespace tavllm::projectors {

class DeepstackProjector : public PatchmergeProjector {
 public:
  using PatchmergeProjector::PatchmergeProjector;
  ~DeepstackProjector() override;
};

}  // namespace tavllm::projectors
