// The models a server answers for: one runtime per model directory.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine_base/runtime.h"
#include "promptcraft/model_config.h"

namespace tavllm::app {

// A loaded model. A generation is stopped through the stop token of its
// RunOptions (engine_base/runtime.h); a runtime that cannot stop one runs it
// to its end.
struct HostedModel {
  std::string name;
  std::shared_ptr<promptcraft::ModelConfig> config;
  std::unique_ptr<engine::BaseModelRuntime> runtime;
};

// Makes the runtime a model's settings name (`backend`). Throws ValueError
// for a backend it does not know.
using RuntimeFactory = std::function<HostedModel(std::shared_ptr<promptcraft::ModelConfig>)>;

// "orvo" (the NPU runtime) and "llama.cpp" / "llamacpp" / "gguf".
RuntimeFactory default_runtime_factory();

// The set of hosted models, fixed after construction. Thread-safe for
// lookups; the runtimes serialise their own generations.
class ModelHost {
 public:
  // Loads each directory with load_model and makes its runtime; no model
  // file is opened yet (runtimes load lazily). Throws what load_model throws,
  // ValueError for an unknown backend or two models with one name.
  ModelHost(const std::vector<std::filesystem::path>& model_dirs, const RuntimeFactory& factory);
  // Hosts already made models (tests).
  explicit ModelHost(std::vector<HostedModel> models);

  // The model a request names; the only model when the request names none
  // (or when only one is hosted and the name is absent). Throws ApiError 404
  // for an unknown name, 400 when several are hosted and none is named.
  HostedModel& find(const std::optional<std::string>& name);
  const std::vector<HostedModel>& models() const { return models_; }

 private:
  std::vector<HostedModel> models_;
};

}  // namespace tavllm::app
