/*
 * Writes a JSON spec beside the wanted model, then runs the make_test_gguf tool as a child process
 * to turn that spec into a GGUF file.
 */
#include "support/test_gguf.h"

#include <fstream>
#include <stdexcept>

#include "support/child_process.h"

namespace tavllm::testing {

std::filesystem::path make_test_gguf(const Json& spec, const std::filesystem::path& dir, const std::string& name) {
  const std::filesystem::path spec_path = dir / (name + ".json");
  const std::filesystem::path out_path = dir / (name + ".gguf");
  {
    std::ofstream out(spec_path, std::ios::binary);
    out << dump_json(spec);
    // The inner scope closes the stream, so the spec is flushed to disk before the tool opens it.
    if (!out) throw std::runtime_error("cannot write " + spec_path.string());
  }
  ChildProcess tool({TAVLLM_MAKE_TEST_GGUF, TAVLLM_LLAMA_CPP_SOURCE_DIR, spec_path.string(), out_path.string()});
  if (tool.wait() != 0) throw std::runtime_error("make_test_gguf failed: " + tool.output());
  return out_path;
}

}  // namespace tavllm::testing
