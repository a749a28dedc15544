#include "gguf_engine/error_text.h"

#include "core/text.h"

namespace tavllm::gguf {

std::string bounded_failure_text(std::string_view text) {
  // Cut first: repairing the kept part alone copies it once, however long
  // the whole text is (the mark is ASCII, which repairing leaves as it is).
  return text::decode_utf8_replace(text::cut_marked(text, kFailureTextLimit));
}

}  // namespace tavllm::gguf
