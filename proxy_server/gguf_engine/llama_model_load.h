// A GGUF model loaded by llama.cpp with its weights read into this
// process's memory, from one version of its file.
//
// llama.cpp reads the file, and each further part of a model split the way
// llama.cpp splits them (the file named "<prefix>-00001-of-<n>.gguf" and
// holding split.count n: its parts are "<prefix>-0000<i>-of-<n>.gguf"),
// through a descriptor opened here ("/proc/self/fd/<n>"), so all its reads
// of a file are of one file even when the name is given to another
// meanwhile. The weights go into buffers of the model's own, never mapped
// (load mode "none", lazy reading off: it would map them): a file written
// over in place, truncated or removed once the model has loaded leaves it
// as it is (a mapped file that loses its pages to a truncation ends the
// process with SIGBUS at the next token). Those buffers are on transparent
// huge pages where the kernel gives them and populated before the read
// (patches/llama.cpp/0004-cpu-buffers-on-huge-pages.patch).
//
// Each file's identity (core/file_identity.h) is taken when it is opened
// and compared as llama.cpp reads each tensor and once the load is over: a
// file written, truncated or grown meanwhile ends that load, and the files
// are opened and read again, up to kLoadReads reads. So a model is made of
// one version of each file.
//
// Memory: as much as the files' tensors, anonymous, for the model's life;
// two models of one file hold two copies. The read goes through the page
// cache, where the file stays, reclaimable, until the kernel needs it.
//
// Internal to gguf_engine.
#pragma once

#include <string>

#include "gguf_engine/llama_engine.h"
#include "gguf_engine/llama_includes.h"

namespace tavllm::gguf {

// Reads of a model's files before a load that keeps meeting changed files
// fails.
inline constexpr int kLoadReads = 3;

// The model of the GGUF at `path`, loaded with `params` but for its load
// mode, lazy mode and progress callback. Throws ValueError "Failed to load
// model from file: <path>" when a file is missing or llama.cpp cannot load
// it, and the same followed by ": <reason>" when a file cannot be opened
// (not a regular file, permissions) or changed during each of kLoadReads
// reads ("<path> changed while it was read, 3 times").
llama_model_ptr load_llama_model(const std::string& path, llama_model_params params, const LoadProbe& probe);

}  // namespace tavllm::gguf
