#include "gguf_engine/tool_text.h"

#include "core/errors.h"

namespace tavllm::gguf {

// Placeholder until the text tool-call parser lands in promptcraft.
Json text_tool_calls(const std::string&, const Json&) { throw NotImplementedError("text tool-call parser missing"); }
std::string text_without_markup(const std::string&) { throw NotImplementedError("tool markup removal missing"); }

}  // namespace tavllm::gguf
