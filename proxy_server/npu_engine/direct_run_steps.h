// Steps of direct_run kept in their own files. Internal to npu_engine; each
// runs under the runtime's generation lock.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/image.h"
#include "core/json.h"
#include "npu_engine/runtime.h"

namespace tavllm::npu_engine::detail {

// Image intake: the images of all messages, preprocessed with the projector
// of the SDK's (else the model's) projector type when the model has a vision
// projector. Adds the image markers to `template_vars` (names it lacks only)
// when at least one image was preprocessed. Throws what get_projector and
// preprocess throw.
std::vector<FloatTensor> take_images(TavLlmModelRuntime& rt, const std::vector<ChatMessage>& messages,
                                     Json& template_vars);

// What the generation decided before the SDK run, for result assembly.
struct GenerationPlan {
  Json tools;        // normalised tools, null when none
  Json tool_choice;  // normalised tool choice
  bool single_turn = false;
  bool exception = false;
};

// Completes the SDK run result into the runtime result and, unless
// single-turn, stores the conversation. Throws the tool-call parser's errors.
engine::RuntimeResult assemble_result(TavLlmModelRuntime& rt, npu_bind::SdkRunResult sdk_result,
                                      const std::vector<ChatMessage>& messages, const GenerationPlan& plan);

}  // namespace tavllm::npu_engine::detail
