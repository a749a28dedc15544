#include "benchmark/datasets/local_clone.h"

#include <string>

#include "core/files.h"

namespace tavllm::datasets {

std::filesystem::path local_clone_root(const std::filesystem::path& cache_dir, std::string_view repository) {
  const std::string above = fs::lexical_parent(fs::lexical_parent(cache_dir.string()));
  const std::string tail = "dataset_repos/" + std::string(repository);
  // "." joins without a "./" prefix, as pure path arithmetic writes it.
  if (above == ".") return tail;
  return above == "/" ? "/" + tail : above + "/" + tail;
}

}  // namespace tavllm::datasets
