#include "gguf_engine/llama_model_load.h"

#include <cstdint>
#include <memory>
#include <vector>

#include "core/errors.h"
#include "core/text.h"

namespace tavllm::gguf {
namespace {

// Long enough for any path this process can open.
constexpr size_t kPathMax = 4096 + 64;

std::string failure(const std::string& path) { return "Failed to load model from file: " + path; }

fs::FileSnapshot snapshot(const std::string& model_path, const std::string& path, const fs::SnapshotOptions& copy) {
  try {
    return fs::snapshot_file(path, copy);
  } catch (const NotFoundError&) {
    throw ValueError(failure(model_path));
  } catch (const Error& e) {
    throw ValueError(failure(model_path) + ": " + e.what());
  }
}

// The split.count of the GGUF that `snapshot` holds; 0 when it has none or
// cannot be read (llama.cpp then says what is wrong).
int split_count(const fs::FileSnapshot& snapshot) {
  const gguf_init_params params{.no_alloc = true, .ctx = nullptr};
  const std::unique_ptr<gguf_context, decltype(&gguf_free)> meta(gguf_init_from_file(snapshot.path().c_str(), params),
                                                                 &gguf_free);
  if (!meta) return 0;
  const int64_t key = gguf_find_key(meta.get(), "split.count");
  if (key < 0 || gguf_get_kv_type(meta.get(), key) != GGUF_TYPE_UINT16) return 0;
  return gguf_get_val_u16(meta.get(), key);
}

// The paths of the parts of a model split into `count` parts whose first
// is `path`, as llama.cpp derives them; empty when `path` is not named as
// the first of `count` parts.
std::vector<std::string> part_paths(const std::string& path, int count) {
  std::vector<char> buffer(kPathMax + path.size());
  const int32_t prefix_length = llama_split_prefix(buffer.data(), buffer.size(), path.c_str(), 0, count);
  if (prefix_length <= 0) return {};
  const std::string prefix(buffer.data(), static_cast<size_t>(prefix_length));
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    const int32_t n = llama_split_path(buffer.data(), buffer.size(), prefix.c_str(), i, count);
    out.emplace_back(buffer.data(), static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

llama_model_ptr load_llama_model(const std::string& path, llama_model_params params,
                                 const fs::SnapshotOptions& copy) {
  std::vector<fs::FileSnapshot> snapshots;
  snapshots.push_back(snapshot(path, path, copy));
  // Only a file named as a first part can be one (llama.cpp finds the
  // others by name): other files are not read twice.
  if (text::ends_with(path, ".gguf") && path.find("-00001-of-") != std::string::npos) {
    const int count = split_count(snapshots.front());
    const std::vector<std::string> parts = count > 1 ? part_paths(path, count) : std::vector<std::string>{};
    for (size_t i = 1; i < parts.size(); ++i) snapshots.push_back(snapshot(path, parts[i], copy));
  }
  std::vector<std::string> copies;
  std::vector<const char*> names;
  for (const fs::FileSnapshot& s : snapshots) copies.push_back(s.path());
  for (const std::string& c : copies) names.push_back(c.c_str());
  // Mapped: the copies cannot change, so their pages are used where they
  // lie, populated at once (llama.cpp's default load). Lazy reading of
  // large tensors reads the same mappings.
  params.load_mode = LLAMA_LOAD_MODE_MMAP;
  llama_model_ptr model(names.size() == 1 ? llama_model_load_from_file(names[0], params)
                                          : llama_model_load_from_splits(names.data(), names.size(), params));
  if (!model) throw ValueError(failure(path));
  return model;
}

}  // namespace tavllm::gguf
