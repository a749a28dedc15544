// Answers requests that a runtime hands back for a cloud model.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/types.h"
#include "engine_base/runtime.h"

namespace tavllm::app {

class CloudRelay {
 public:
  virtual ~CloudRelay();
  // The cloud model's answer to `messages` with the request's tools,
  // sampling settings and limit. Throws HttpError (status of the cloud, or
  // 502 when it could not be reached) when there is no answer.
  virtual engine::RuntimeResult complete(const std::vector<ChatMessage>& messages,
                                         const engine::RunOptions& options) = 0;
  // The name the answer carries in its "model" member.
  virtual std::string model_name() const = 0;
};

}  // namespace tavllm::app

namespace tavllm::app {

// A relay to the OpenAI-compatible API a YAML file describes (see
// CloudApiConfig::from_yaml). Throws what reading the file throws.
std::shared_ptr<CloudRelay> make_cloud_relay(const std::string& yaml_path);

}  // namespace tavllm::app
