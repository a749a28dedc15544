// A GGUF model loaded by llama.cpp from one version of its file.
//
// llama.cpp opens the file, and each further part of a model split the way
// llama.cpp splits them (the file named "<prefix>-00001-of-<n>.gguf" and
// holding split.count n: its parts are "<prefix>-0000<i>-of-<n>.gguf"),
// through a descriptor opened here ("/proc/self/fd/<n>"), so all its reads
// of a file are of one file even when the name is given to another
// meanwhile.
//
// Two ways, chosen by the process (mapping_guard.h):
// - Mapped, where the mapping guard is installed (the tavllm program): the
//   weights are the file's pages, mapped as llama.cpp maps them by default
//   (load mode "mmap", lazy reading off), shared with the page cache and
//   with every other model of the same file. The files stay open for the
//   model's life (MappedFiles) and their mappings are guarded: a file
//   written, truncated or grown in place changes its identity, and a
//   truncation that takes pages from under a generation replaces them with
//   zeros and marks the model. The engine asks MappedFiles::intact() before
//   each request and each token, fails a request during which the file
//   changed, and the runtime loads the model again from its path. A file
//   renamed, replaced or removed changes too (its links, and so its change
//   time): the model is loaded again from the path, the new file there or
//   a clean failure while there is none.
// - Read, elsewhere: the weights go into buffers of the model's own
//   (load mode "none"), on transparent huge pages where the kernel gives
//   them and populated before the read
//   (patches/llama.cpp/0004-cpu-buffers-on-huge-pages.patch). Once loaded,
//   nothing the file undergoes reaches the model. As much memory as the
//   file's tensors, for the model's life; two models of one file hold two
//   copies.
//
// Either way, each file's identity (core/file_identity.h) is taken when it
// is opened and compared as llama.cpp loads each tensor and once the load
// is over: a file written, truncated or grown meanwhile ends that load, and
// the files are opened and loaded again, up to kLoadReads times. So a model
// is made of one version of each file.
//
// Internal to gguf_engine.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/file_identity.h"
#include "core/file_stream.h"

#include "gguf_engine/llama_engine.h"
#include "gguf_engine/llama_includes.h"
#include "gguf_engine/mapping_guard.h"

namespace tavllm::gguf {

// Loads of a model's files before a load that keeps meeting changed files
// fails.
inline constexpr int kLoadReads = 3;

// A file of a model, open while it loads (and, mapped, for its life).
struct ModelFile {
  fs::FileReader reader;
  fs::FileIdentity identity;  // when it was opened

  // The name by which any code opens this very file.
  std::string path() const { return "/proc/self/fd/" + std::to_string(reader.descriptor()); }
  bool changed() const { return fs::file_identity(reader.descriptor()) != identity; }
};

// The files of a mapped model, open for its life, and the guard of their
// mappings (mapping_guard.h). Destroyed before the model: the guard ends
// before the pages are unmapped.
class MappedFiles {
 public:
  explicit MappedFiles(std::vector<ModelFile> files) : files_(std::move(files)) {}

  // Whether every file is as it was when it was opened (stat of the open
  // file: size, times, device, inode) and no fault replaced its pages.
  bool intact() const;

  const std::vector<ModelFile>& files() const { return files_; }
  MappingGuard& guard() { return guard_; }

 private:
  std::vector<ModelFile> files_;
  MappingGuard guard_;
};

// A loaded model: `files` is null when its weights were read.
struct [[gnu::visibility("hidden")]] LoadedModel {
  llama_model_ptr model;
  std::unique_ptr<MappedFiles> files;  // declared after: destroyed first
};

// The model of the GGUF at `path`, loaded with `params` but for its load
// mode, lazy mode and progress callback; mapped where the mapping guard is
// installed (or as `probe.mapped` says), else read. Throws ValueError
// "Failed to load model from file: <path>" when a file is missing or
// llama.cpp cannot load it, and the same followed by ": <reason>" when a
// file cannot be opened (not a regular file, permissions) or changed
// during each of kLoadReads loads ("<path> changed while it was read, 3
// times").
LoadedModel load_llama_model(const std::string& path, llama_model_params params, const LoadProbe& probe);

}  // namespace tavllm::gguf
