// Log lines and failure messages of the NPU runtime (fmt format strings).
#pragma once

namespace tavllm::npu_engine::messages {

// This has no placeholders. Lines that are passed directly as a format string must contain no
// braces.
inline constexpr const char* kMissingBinding = "tav_npu_bind is not installed or failed to import";
// Info, milliseconds since prefill_start.
inline constexpr const char* kPrefillLatency = "Prefill latency: {:.2f} ms";
// One argument, the token id.
inline constexpr const char* kLoopDetected = "Loop detected at token id {}";
// Three arguments: the token text, its id and the SDK status.
inline constexpr const char* kReceivedToken = "Received token: {} id: {} (status: {})";
inline constexpr const char* kTokenAdded = "Token id {} added to loop detector";
// Two arguments: the removed id and the id it closes.
inline constexpr const char* kTokenRemoved = "Token id {} removed from loop detector as closing pair of {}";
// Two arguments: the current list and the stored list.
inline constexpr const char* kCheckingContinuation = "Checking for continuation..., current messages: {},\n previous messages: {}";
inline constexpr const char* kComparingMessages = "Comparing messages for continuation...";
// Three arguments: the index, the previous value and the current value. The mismatch lines below
// take the same three.
inline constexpr const char* kRoleMismatch = "Role mismatch at index {}: \nprevious '{}'\n current '{}'";
inline constexpr const char* kContentMismatch = "Content text mismatch at index {}:\nprevious: '{}'\n current: '{}'";
// This differs from kToolCallsMismatch only in the space before the first line break.
inline constexpr const char* kToolCallsMismatchNull = "Tool calls mismatch at index {}: \nprevious: '{}'\n current: '{}'";
inline constexpr const char* kToolCallsMismatch = "Tool calls mismatch at index {}:\nprevious: '{}'\n current: '{}'";
inline constexpr const char* kToolCallIdMismatch = "Tool call ID mismatch at index {}: \nprevious: '{}'\n current: '{}'";
inline constexpr const char* kNameMismatch = "Name mismatch at index {}: \nprevious: '{}'\n current: '{}'";

// direct_run
inline constexpr const char* kContinuationJinja = "Continuation detected, use cached KV cache with Jinja2 template";
// This and the next two are passed to debug unformatted, with no arguments.
inline constexpr const char* kNewChatJinja = "New chat detected, cleaning KV cache and applying Jinja2 template";
inline constexpr const char* kContinuationBuiltin = "Continuation detected, use cached KV cache";
inline constexpr const char* kNewChatBuiltin = "New chat detected, cleaning KV cache";
// This prefix ends in a space and is followed directly by the dumped JSON line in direct_run.
// kToolDebug is used the same way in result assembly.
inline constexpr const char* kToolsRequest = "orvo tools request ";
inline constexpr const char* kToolDebug = "orvo tool debug ";
inline constexpr const char* kNoProjectorType = "No projector_type found in vision_metadata or model.json; cannot preprocess images";
// Three arguments: the projector type, the image size and the patch size. It is used through
// fmt::runtime.
inline constexpr const char* kUsingProjector = "Using projector: {} (image_size={}, patch_size={})";
inline constexpr const char* kPreprocessedImages = "Preprocessed {} images for VLM";
inline constexpr const char* kImagesWithoutMmproj = "Images in request but no mmproj_path configured; ignoring images";

// run and skill routing
inline constexpr const char* kSkillContinuation = "Continuation detected at skill workaround check, skipping skill workaround and proceeding with normal processing";
// This and the routing pieces below are passed as arguments to a "{}" pattern, not as format
// strings, so braces in them would be printed as they are.
inline constexpr const char* kRoutingConfig = "Skill workaround enabled, routing config: ";
inline constexpr const char* kRoutingResponse = "Routing response: ";
inline constexpr const char* kRoutingUseSkill = ", use_skill: ";
inline constexpr const char* kRoutingIntent = ", intent: ";
inline constexpr const char* kNoSkillRoute = "No valid skill route found in routing response, proceeding with normal processing";
// The closing quote after the path is in run's own pattern, not here.
inline constexpr const char* kRoutingToSkill = "Routing to skill '";
inline constexpr const char* kRoutingWithPath = "' with path '";

}  // namespace tavllm::npu_engine::messages
