// Projector of Qwen2.5-VL (projector type "qwen2.5vl_merger"). Geometry and
// preprocessing are those of PatchmergeProjector; the encoder's window-attention
// inputs come from the native image-encoder side, not from here.
#pragma once

#include "projectors/patchmerge.h"

namespace tavllm::projectors {

class WinmergeProjector : public PatchmergeProjector {
 public:
  using PatchmergeProjector::PatchmergeProjector;
  ~WinmergeProjector() override;
};

}  // namespace tavllm::projectors
