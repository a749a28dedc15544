#include "gguf_engine/error_text.h"

#include "core/text.h"

namespace tavllm::gguf {

std::string bounded_failure_text(std::string_view text) {
  // Cut first: repairing the kept part alone copies it once, however long
  // the whole text is.
  const std::string_view kept = text::prefix(text, kFailureTextLimit);
  std::string out = text::decode_utf8_replace(kept);
  if (kept.size() < text.size()) {
    out += " [... " + std::to_string(text.size() - kept.size()) + " more bytes cut]";
  }
  return out;
}

}  // namespace tavllm::gguf
