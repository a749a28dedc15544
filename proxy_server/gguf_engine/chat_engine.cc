/*
 * Gives the error and engine classes their out-of-line destructors and turns load options into a
 * JSON map whose keys follow the field order.
 */
#include "gguf_engine/chat_engine.h"

namespace tavllm::gguf {

ChatTemplateError::~ChatTemplateError() = default;

ModelFileChangedError::~ModelFileChangedError() = default;

ChatEngine::~ChatEngine() = default;

Json to_json(const LoadOptions& options) {
  Json j = Json::object();
  j["model_path"] = options.model_path;
  j["n_ctx"] = options.n_ctx;
  j["n_gpu_layers"] = options.n_gpu_layers;
  j["verbose"] = options.verbose;
  // Unset optionals leave their keys out instead of writing null.
  if (options.n_threads) j["n_threads"] = *options.n_threads;
  if (options.chat_format) j["chat_format"] = *options.chat_format;
  return j;
}

}  // namespace tavllm::gguf
