#include "support/test_gguf.h"

#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace tavllm::testing {

std::filesystem::path make_test_gguf(const Json& spec, const std::filesystem::path& dir, const std::string& name) {
  const std::filesystem::path spec_path = dir / (name + ".json");
  const std::filesystem::path out_path = dir / (name + ".gguf");
  const std::filesystem::path log_path = dir / (name + ".log");
  {
    std::ofstream out(spec_path, std::ios::binary);
    out << dump_json(spec);
    if (!out) throw std::runtime_error("cannot write " + spec_path.string());
  }
  std::string tool = TAVLLM_MAKE_TEST_GGUF;
  std::string llama_dir = TAVLLM_LLAMA_CPP_SOURCE_DIR;
  std::string spec_arg = spec_path.string();
  std::string out_arg = out_path.string();
  std::vector<char*> argv = {tool.data(), llama_dir.data(), spec_arg.data(), out_arg.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + tool);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::ostringstream log;
    log << std::ifstream(log_path).rdbuf();
    throw std::runtime_error("make_test_gguf failed: " + log.str());
  }
  return out_path;
}

}  // namespace tavllm::testing
