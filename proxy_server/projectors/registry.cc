/*
 * Maps projector type strings to a factory and default configuration for each vision model family.
 * One fixed table pairs each type with its family defaults and a constructor function.
 * get_projector scans that table for an exact match, overlays the metadata on the defaults and
 * builds the projector. projector_types lists the same table in the same order.
 */
#include "projectors/registry.h"

#include <array>
#include <functional>
#include <memory>
#include <vector>
#include <string>

#include "core/errors.h"
#include "projectors/deepstack.h"
#include "projectors/patchmerge.h"
#include "projectors/tiles.h"
#include "projectors/winmerge.h"

namespace tavllm::projectors {
namespace {

// Normalisation statistics of the vision towers, on the 0..1 scale.
constexpr std::array<float, 3> kClipMean{0.48145466f, 0.4578275f, 0.40821073f};
constexpr std::array<float, 3> kClipStd{0.26862954f, 0.26130258f, 0.27577711f};
constexpr std::array<float, 3> kImagenetMean{0.485f, 0.456f, 0.406f};
constexpr std::array<float, 3> kImagenetStd{0.229f, 0.224f, 0.225f};

// One row: the type matched against callers, the defaults the metadata is laid over, and the
// constructor to call.
struct Entry {
  const char* type;
  ProjectorConfig defaults;
  std::unique_ptr<BaseProjector> (*make)(const ProjectorConfig&);
};

// Instantiated once per projector class, so each row can hold a plain function pointer that
// returns the object as its base type.
template <typename P>
std::unique_ptr<BaseProjector> make(const ProjectorConfig& config) {
  return std::make_unique<P>(config);
}

ProjectorConfig family_defaults(int64_t patch_size, const std::array<float, 3>& mean,
                                const std::array<float, 3>& stdev) {
  ProjectorConfig config;
  config.patch_size = patch_size;
  config.image_mean = mean;
  config.image_std = stdev;
  return config;
}

// Heap-allocated and never freed, so it stays valid even for calls made during static destruction;
// the function-local static gives one-time, thread-safe construction.
const std::vector<Entry>& table() {
  // Built once, never modified, never destroyed.
  static const auto* entries = new std::vector<Entry>{
      {"qwen2vl_merger", family_defaults(14, kClipMean, kClipStd), &make<PatchmergeProjector>},
      {"qwen2.5vl_merger", family_defaults(14, kClipMean, kClipStd), &make<WinmergeProjector>},
      {"qwen3vl_merger", family_defaults(16, kClipMean, kClipStd), &make<DeepstackProjector>},
      {"internvl", family_defaults(14, kImagenetMean, kImagenetStd), &make<TilesProjector>},
  };
  return *entries;
}

}  // namespace

std::unique_ptr<BaseProjector> get_projector(std::string_view projector_type,
                                             const Json& vision_metadata) {
  for (const Entry& entry : table()) {
    // Exact byte comparison, first match wins; a type listed twice would only ever reach its first
    // row.
    if (projector_type == entry.type) {
      return entry.make(ProjectorConfig::from_vision_metadata(vision_metadata, entry.defaults));
    }
  }
  throw ValueError("Unknown projector type: " + std::string(projector_type));
}

std::vector<std::string> projector_types() {
  std::vector<std::string> types;
  for (const Entry& entry : table()) types.emplace_back(entry.type);
  return types;
}

}  // namespace tavllm::projectors
