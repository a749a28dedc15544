#include "gguf_engine/llama_model_load.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/errors.h"
#include "core/text.h"

namespace tavllm::gguf {
namespace {

// Long enough for any path this process can open.
constexpr size_t kPathMax = 4096 + 64;

std::string failure(const std::string& path) { return "Failed to load model from file: " + path; }

ModelFile open_model_file(const std::string& model_path, const std::string& path) {
  try {
    fs::FileReader reader(path);
    const std::optional<fs::FileIdentity> identity = fs::file_identity(reader.descriptor());
    if (!identity) throw IoError("Cannot read " + path);
    return ModelFile{std::move(reader), *identity};
  } catch (const NotFoundError&) {
    throw ValueError(failure(model_path));
  } catch (const Error& e) {
    throw ValueError(failure(model_path) + ": " + e.what());
  }
}

// The split.count of the GGUF `file`; 0 when it has none or cannot be read
// (llama.cpp then says what is wrong).
int split_count(const ModelFile& file) {
  const gguf_init_params params{.no_alloc = true, .ctx = nullptr};
  const std::unique_ptr<gguf_context, decltype(&gguf_free)> meta(gguf_init_from_file(file.path().c_str(), params),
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

// The model's file and, for a split model, its other parts, opened.
std::vector<ModelFile> open_model_files(const std::string& path) {
  std::vector<ModelFile> files;
  files.push_back(open_model_file(path, path));
  // Only a file named as a first part can be one (llama.cpp finds the
  // others by name): other files are not read twice.
  if (text::ends_with(path, ".gguf") && path.find("-00001-of-") != std::string::npos) {
    const int count = split_count(files.front());
    const std::vector<std::string> parts = count > 1 ? part_paths(path, count) : std::vector<std::string>{};
    for (size_t i = 1; i < parts.size(); ++i) files.push_back(open_model_file(path, parts[i]));
  }
  return files;
}

bool any_changed(const std::vector<ModelFile>& files) {
  for (const ModelFile& f : files) {
    if (f.changed()) return true;
  }
  return false;
}

// What llama.cpp's progress callback sees of one load.
struct ReadWatch {
  const std::vector<ModelFile>* files;
  const LoadProbe* probe;
  int read;
  bool changed = false;
};

// Called before each tensor is loaded and once all are: a change ends the
// load at once (returning false cancels llama.cpp's load).
bool on_progress(float progress, void* user_data) {
  auto* watch = static_cast<ReadWatch*>(user_data);
  if (watch->probe->on_progress) watch->probe->on_progress(watch->read, progress);
  watch->changed = watch->changed || any_changed(*watch->files);
  return !watch->changed;
}

// Tells a model's guard what llama.cpp maps and unmaps on this thread while
// it lives (llama_set_mapping_observer).
class ObservedMappings {
 public:
  explicit ObservedMappings(MappingGuard* guard) : guard_(guard) {
    if (guard_) llama_set_mapping_observer(&observe, this);
  }
  ~ObservedMappings() {
    if (guard_) llama_set_mapping_observer(nullptr, nullptr);
  }
  ObservedMappings(const ObservedMappings&) = delete;
  ObservedMappings& operator=(const ObservedMappings&) = delete;

  // A range the guard could not take (its table full): the load is not
  // kept.
  bool failed() const { return failed_; }

 private:
  // Called from llama.cpp's code (a destructor among it): nothing thrown
  // leaves it.
  static void observe(void* addr, size_t size, bool mapped, void* user_data) noexcept {
    auto* self = static_cast<ObservedMappings*>(user_data);
    try {
      if (mapped) {
        self->guard_->add(addr, size);
      } else {
        self->guard_->remove(addr, size);
      }
    } catch (const Error&) {
      self->failed_ = true;
    }
  }

  MappingGuard* guard_;
  bool failed_ = false;
};

}  // namespace

bool MappedFiles::intact() const { return !guard_.faulted() && !any_changed(files_); }

LoadedModel load_llama_model(const std::string& path, llama_model_params params, const LoadProbe& probe) {
  const bool mapped = probe.mapped.value_or(mapping_guard_installed());
  if (mapped && !mapping_guard_installed()) {
    throw Error("A model is mapped only under the mapping guard: install_mapping_guard has not run");
  }
  // Mapped as llama.cpp maps by default, or read, never mapped (lazy
  // reading would map the large tensors).
  params.load_mode = mapped ? LLAMA_LOAD_MODE_MMAP : LLAMA_LOAD_MODE_NONE;
  params.lazy_mode = LLAMA_LAZY_MODE_OFF;
  for (int read = 0; read < kLoadReads; ++read) {
    auto files = std::make_unique<MappedFiles>(open_model_files(path));
    std::vector<std::string> names;
    for (const ModelFile& f : files->files()) names.push_back(f.path());
    std::vector<const char*> c_names;
    for (const std::string& n : names) c_names.push_back(n.c_str());
    ReadWatch watch{.files = &files->files(), .probe = &probe, .read = read};
    params.progress_callback = &on_progress;
    params.progress_callback_user_data = &watch;
    LoadedModel loaded;
    // Until the model is kept or freed: a failed load unmaps its files on
    // this thread, and the guard lets them go first.
    const ObservedMappings observed(mapped ? &files->guard() : nullptr);
    loaded.model.reset(c_names.size() == 1 ? llama_model_load_from_file(c_names[0], params)
                                           : llama_model_load_from_splits(c_names.data(), c_names.size(), params));
    // A file changed after the last tensor was loaded is caught here.
    if (watch.changed || any_changed(files->files())) {
      loaded.model.reset();
      continue;
    }
    if (!loaded.model) throw ValueError(failure(path));
    if (observed.failed()) {
      loaded.model.reset();
      throw ValueError(failure(path) + ": too many mapped model files at once");
    }
    if (mapped) loaded.files = std::move(files);
    return loaded;
  }
  throw ValueError(failure(path) + ": " + path + " changed while it was read, " + std::to_string(kLoadReads) +
                   " times");
}

}  // namespace tavllm::gguf
