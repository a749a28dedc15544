/*
 * Builds the fixed list of hosted models and resolves a request's model name to one of them. The
 * constructor loads each directory's config, rejects a repeated model name, and hands the config
 * to the factory; find matches names exactly.
 */
#include "server/model_host.h"

#include <set>

#include "core/errors.h"
#include "server/api_error.h"

namespace tavllm::app {

ModelHost::ModelHost(const std::vector<std::filesystem::path>& model_dirs, const RuntimeFactory& factory) {
  std::set<std::string> names;
  for (const auto& dir : model_dirs) {
    auto config = std::make_shared<promptcraft::ModelConfig>(promptcraft::load_model(dir));
    if (!names.insert(config->name).second) {
      throw ValueError("Two model directories share the model name '" + config->name + "'");
    }
    models_.push_back(factory(std::move(config)));
  }
}

ModelHost::ModelHost(std::vector<HostedModel> models) : models_(std::move(models)) {}

HostedModel& ModelHost::find(const std::optional<std::string>& name) {
  // An empty name counts as absent, and it picks a model only when exactly one is hosted; any
  // other count gives 400.
  if (!name || name->empty()) {
    if (models_.size() == 1) return models_.front();
    throw ApiError(400, "Several models are served: name one in 'model'.", "invalid_request_error", "model");
  }
  for (auto& model : models_) {
    if (model.name == *name) return model;
  }
  throw ApiError(404, "The model '" + *name + "' does not exist", "invalid_request_error", "model",
                 "model_not_found");
}

}  // namespace tavllm::app
