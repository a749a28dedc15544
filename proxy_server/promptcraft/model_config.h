// Model directory settings: model.json read into a ModelConfig.
//
// A model directory holds model.json and the files it names. load_model reads
// the settings into a new ModelConfig; every listed key is optional and takes
// its default when absent. Paths are made absolute against the directory but
// never checked for existence: the runtime that opens a file meets a missing
// one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "promptcraft/vision_markers.h"

namespace tavllm::promptcraft {

// Per-model settings. A plain mutable record; the host and the runtime built
// from it share one instance (the model runners raise context_size in place).
struct ModelConfig {
  std::string name;              // "id", else "name", else the directory's last component
  std::string model_path;        // "weights", absolute
  std::string tokenizer_path;    // "tokenizer", absolute or empty
  std::string backend = "orvo";  // lower-cased
  std::string model_type = "none";
  std::string sampling_mode = "top_p";
  int64_t top_k = 40;
  double top_p = 0.9;
  double temperature = 1.0;
  double repeat_penalty = 1.1;
  double presence_penalty = 0.0;
  std::string system_prompt;
  std::string prompt_prefix;
  std::string prompt_postfix;
  std::vector<std::string> stop;
  bool retain_history = false;
  std::string loglevel = "ERROR";  // upper-cased
  int64_t context_size = 4096;
  int64_t threads = 0;
  int64_t n_gpu_layers = 0;
  std::string chat_format;
  bool verbose = false;
  Json metadata = Json::object();
  bool skill_workaround = false;
  Json template_kwargs = Json::object();
  bool route_only = false;
  // Opening token id -> closing token id, in file order; nullopt when unset.
  std::optional<std::vector<std::pair<int64_t, int64_t>>> token_pair;
  std::string mmproj_path;  // "mmproj", absolute or empty
  std::string vision_start{kDefaultVisionStart};
  std::string vision_end{kDefaultVisionEnd};
  std::string image_pad{kDefaultImagePad};

  bool operator==(const ModelConfig&) const = default;
};

// Reads <model_dir>/model.json into a new ModelConfig.
// Throws:
//   NotFoundError  "Missing model.json: <path>" when nothing exists there;
//   IoError        when the file cannot be read;
//   ValueError     for bytes that are not UTF-8, for "'stop' in model.json must
//                  be a string or list of strings", for unparsable numbers
//                  and numbers out of range;
//   JsonDecodeError for malformed JSON (a byte-order mark included);
//   TypeError      for a top level that is not an object (null included) and
//                  for values of the wrong kind.
// The first bad value in field order is the one reported.
ModelConfig load_model(const std::filesystem::path& model_dir);

// `value` as an absolute, canonical path: joined under `base_dir` unless
// absolute, "." and ".." removed, symbolic links followed as far as the path
// exists. Nothing is created or opened.
std::string resolve_path(const std::filesystem::path& base_dir, std::string_view value);

// Reads a UTF-8 JSON file whose top level is an object; nullopt for a
// top-level null. Throws as load_model does for reading and parsing, and
// TypeError for any other top-level kind.
std::optional<Json> load_json(const std::filesystem::path& path);

}  // namespace tavllm::promptcraft
