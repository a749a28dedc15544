// printf-style log line formats of image intake and VLM preprocessing.
// Each is pinned by a test; keep them byte-exact.
#pragma once

namespace tavllm::promptcraft {

inline constexpr char kMsgUnsupportedScheme[] = "Unsupported image URL scheme: %s";
inline constexpr char kMsgDecodeBase64[] = "Failed to decode base64 image: %s";
inline constexpr char kMsgDownload[] = "Failed to download image from %s: %s";
inline constexpr char kMsgLoadFile[] = "Failed to load image from %s: %s";
inline constexpr char kMsgExtracted[] = "Extracted image: shape=%s";
inline constexpr char kMsgPreprocessedVlm[] = "Preprocessed VLM image: shape=%s, range=[%.3f, %.3f]";

}  // namespace tavllm::promptcraft
