// A GGUF model loaded by llama.cpp from snapshots of its files
// (core/file_snapshot.h), never from the files themselves.
//
// The model's file, and each further part of a model split the way
// llama.cpp splits them (the file named "<prefix>-00001-of-<n>.gguf" and
// holding split.count n: its parts are "<prefix>-0000<i>-of-<n>.gguf"), is
// copied by the kernel into memory of this process from a version of it
// that did not change while it was copied, and sealed. llama.cpp then loads
// the copies as it loads a file by default: it maps them and uses the
// tensors where they lie. So the model is made of one version of each
// file, and whatever is done to the files afterwards (written over,
// truncated, removed) never reaches it: the copies are sealed and private
// to the process (a mapping of a file would lose its pages to a truncation,
// and the next token would end the process with SIGBUS), and nothing keeps
// the files open.
//
// Memory: a model holds as much shared memory as its files (Shmem), for its
// whole life; two models of one file hold two copies. Loading reads each
// file through the page cache, where it stays, reclaimable.
//
// Internal to gguf_engine.
#pragma once

#include <string>

#include "core/file_snapshot.h"
#include "gguf_engine/llama_includes.h"

namespace tavllm::gguf {

// The model of the GGUF at `path`, loaded with `params` but for its load
// mode (mapped). Throws ValueError "Failed to load model from file: <path>"
// when a file is missing or llama.cpp cannot load the copies, and the same
// followed by ": <reason>" when a file cannot be copied (not a regular
// file, memory) or changed during every copy of it that `copy` allows.
llama_model_ptr load_llama_model(const std::string& path, llama_model_params params,
                                 const fs::SnapshotOptions& copy);

}  // namespace tavllm::gguf
