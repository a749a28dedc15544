// Small GGUF models made while a test runs, for models whose script or chat
// template the test computes (a template nested 100,000 deep, say) rather
// than one of the fixed models generated at build time.
#pragma once

#include <filesystem>
#include <string>

#include "core/json.h"

namespace tavllm::testing {

// Writes `spec` (the description make_test_gguf reads: "script", "end",
// "chat_template" or "chat_template_text", "tool_use_template_text", or
// "random"; see tests/gguf_engine/model_maker/make_test_gguf.cc) to
// dir/<name>.json, runs make_test_gguf on it and returns dir/<name>.gguf.
// Throws std::runtime_error with the tool's message when it fails.
std::filesystem::path make_test_gguf(const Json& spec, const std::filesystem::path& dir,
                                     const std::string& name = "model");

}  // namespace tavllm::testing
