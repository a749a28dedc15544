// The fixed, stratified sample every dataset loader hands out.
//
// A sample of size n is drawn once with SeededRandom and stored as a sample
// index file; every later request for n reads that file, whatever the seed
// and whatever the items are now. A fresh draw: group positions by the
// group key's value (first-occurrence order; a missing key is
// `default_group`), take min(q, size) positions of each group with one
// `sample` per group, q = max(1, n / max(1, groups)); when that is short of
// n, top up with one `sample` of the remaining positions; sort; cut to n.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "core/json.h"
#include "core/random.h"

namespace tavllm::datasets {

struct FixedSampleOptions {
  std::string group_key = "subject";
  Json default_group = "other";
  // n >= the item count returns the items themselves, writing and logging
  // nothing (the function-calling and dialog loaders); else every such
  // sample is drawn and stored like any other (the multiple-choice loaders).
  bool whole_list_when_enough = false;
  // Opens the two info lines: "<words>: using fixed sample of %d items." and
  // "<words>: sampled %d items, saved indices."
  std::string words;
};

// The positions of a fresh stratified draw, ascending. Throws TypeError when
// `items` is not an array of maps.
std::vector<size_t> stratified_draw(const Json& items, size_t n, SeededRandom& random,
                                    const std::string& group_key, const Json& default_group);

// The loader's sample of `items` (see the file comment), logged on `logger`.
// Throws ValueError for a negative n, what read_index_file and items_at throw
// for a stored file, TypeError when `items` is not a list, and what
// write_index_file throws (after the draw, before the log line).
Json fixed_sample(const Json& items, const std::filesystem::path& sample_path, int64_t n, int64_t seed,
                  const FixedSampleOptions& options, spdlog::logger& logger);

// ValueError "Sample size must be non-negative, got <n>" for a negative n.
void require_sample_size(int64_t n);

}  // namespace tavllm::datasets
