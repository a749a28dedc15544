// Failure messages of the binding object, shared by its files and tests.
#pragma once

namespace tavllm::npu_bind::messages {

inline constexpr const char* kNotInitialized = "LLMSDK has not been initialized – call init() first";
inline constexpr const char* kImagesWithoutMmproj = "Images provided but mmproj not initialized — pass mmproj_path to init()";
inline constexpr const char* kImageNot3d = "Image must be 3D (C,H,W) or (H,W,C), got shape ";
inline constexpr const char* kInvalidSamplingMode = "Invalid sampling_mode: ";
inline constexpr const char* kExpectedSamplingModes = ". Expected one of: 'arg_max', 'top_p', 'top_k', or the corresponding SamplingMode/int value.";
// Written to standard error for a failure inside the token callback bridge.
inline constexpr const char* kBridgeFailure = "Exception ignored in: _callback_bridge";

}  // namespace tavllm::npu_bind::messages
