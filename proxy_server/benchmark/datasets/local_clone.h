// Where the loaders look for local clones of the benchmarks' repositories:
// "dataset_repos/<repository>" two lexical directory levels above the
// loader's cache directory (so "dataset/fncall" and "dataset" both give
// "dataset_repos/<repository>", and "/srv/cache/fncall" gives
// "/srv/dataset_repos/<repository>"). Clones are only read.
#pragma once

#include <filesystem>
#include <string_view>

namespace tavllm::datasets {

std::filesystem::path local_clone_root(const std::filesystem::path& cache_dir, std::string_view repository);

}  // namespace tavllm::datasets
