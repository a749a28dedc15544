/*
 * Draws stratified samples and stores them as index files. fixed_sample checks n, then reuses a
 * stored index file when one exists. Otherwise it draws with stratified_draw, using a SeededRandom
 * built from the seed, writes the positions and returns the items at them. group_identity gives
 * stratified_draw one text per group value, so values that count as equal keys share a bucket.
 */
#include "benchmark/datasets/fixed_sample.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "benchmark/datasets/item_files.h"
#include "core/errors.h"
#include "core/keyed_hash.h"

namespace tavllm::datasets {
namespace {

// One text per group value, equal exactly when the values are equal as map
// keys of a scripting language: 1, 1.0 and true are one key; "1" is another.
std::string group_identity(const Json& value) {
  // The prefixes keep kinds apart: "s" for strings, "n" for values equal to an integer, "f" for
  // other floats and "j" for everything else. So 2.0 gives "n2", the same as integer 2 and close
  // to true's "n1", while the string "2" gives "s2".
  if (value.is_string()) return "s" + value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "n1" : "n0";
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // The 9.2e18 bound keeps the cast inside int64 range. A value like 2.5 or 1e19 takes the "f"
    // form instead.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) {
      return "n" + std::to_string(static_cast<int64_t>(d));
    }
    return "f" + dump_json(value);
  }
  if (value.is_number()) return "n" + dump_json(value);
  // Sorting keys lets two maps that differ only in key order fall into the same group.
  return "j" + dump_json(value, {.sort_keys = true});
}

}  // namespace

void require_sample_size(int64_t n) {
  if (n < 0) throw ValueError("Sample size must be non-negative, got " + std::to_string(n));
}

std::vector<size_t> stratified_draw(const Json& items, size_t n, SeededRandom& random,
                                    const std::string& group_key, const Json& default_group) {
  if (!items.is_array()) throw TypeError("Expected list, got " + std::string(kind_name(items)));
  std::vector<std::vector<size_t>> groups;
  KeyedStringMap<size_t> group_of;  // groups named by the items: keyed
  for (size_t i = 0; i < items.size(); ++i) {
    const Json& item = items[i];
    if (!item.is_object()) {
      throw TypeError("Item " + std::to_string(i) + " is a " + kind_name(item) + ", not a dict");
    }
    const auto key = item.find(group_key);
    const auto [slot, inserted] =
        group_of.try_emplace(group_identity(key == item.end() ? default_group : *key), groups.size());
    if (inserted) groups.emplace_back();
    groups[slot->second].push_back(i);
  }

  // With n = 10 and three groups of sizes 5, 1 and 8, the quota is 3, giving 3 + 1 + 3 = 7, and
  // the top-up draws 3 of the 7 untaken positions. With n = 2 and five groups, the quota is max(1,
  // 0) = 1, so five positions are taken, sorted and cut to 2.
  const size_t quota = std::max<size_t>(1, n / std::max<size_t>(1, groups.size()));
  std::vector<size_t> selected;
  std::vector<bool> taken(items.size(), false);
  for (const auto& group : groups) {
    for (size_t position : random.sample(group, std::min(quota, group.size()))) {
      selected.push_back(position);
      taken[position] = true;
    }
  }
  // The top-up draws only from positions no group pass has taken, so no position appears twice.
  if (selected.size() < n) {
    std::vector<size_t> remaining;
    for (size_t i = 0; i < items.size(); ++i) {
      if (!taken[i]) remaining.push_back(i);
    }
    const size_t more = std::min(n - selected.size(), remaining.size());
    for (size_t position : random.sample(remaining, more)) selected.push_back(position);
  }
  std::sort(selected.begin(), selected.end());
  // Cutting after the sort keeps the lowest positions, not the first ones drawn.
  if (selected.size() > n) selected.resize(n);
  return selected;
}

Json fixed_sample(const Json& items, const std::filesystem::path& sample_path, int64_t n, int64_t seed,
                  const FixedSampleOptions& options, spdlog::logger& logger) {
  require_sample_size(n);
  if (std::filesystem::exists(sample_path)) {
    const auto positions = read_index_file(sample_path);
    logger.info("{}: using fixed sample of {} items.", options.words, positions.size());
    return items_at(items, positions);
  }
  if (!items.is_array()) throw TypeError("Expected list, got " + std::string(kind_name(items)));
  SeededRandom random(seed);
  // n was checked as non-negative, so the cast keeps its value. The later min with SIZE_MAX keeps
  // the size_t conversion in range where size_t is narrower.
  const auto wanted = static_cast<uint64_t>(n);
  // Returns the whole list before any draw, so no index file is written and nothing is logged.
  if (options.whole_list_when_enough && wanted >= items.size()) return items;
  const auto positions = stratified_draw(items, static_cast<size_t>(std::min<uint64_t>(wanted, SIZE_MAX)),
                                         random, options.group_key, options.default_group);
  write_index_file(sample_path, positions);
  logger.info("{}: sampled {} items, saved indices.", options.words, positions.size());
  return items_at(items, positions);
}

}  // namespace tavllm::datasets
