// The runtimes a model's `backend` setting names, and the cloud relay.
#include <mutex>

#include "core/errors.h"
#include "gguf_engine/runtime.h"
#include "npu_engine/runtime.h"
#include "runners/cloud_model_runner.h"
#include "server/api_error.h"
#include "server/cloud_relay.h"
#include "server/model_host.h"

namespace tavllm::app {
namespace {

// The name is read and the runtime is built from the shared config before the config is moved into
// the model, because after the move `config` is empty.
HostedModel npu_model(std::shared_ptr<promptcraft::ModelConfig> config) {
  HostedModel model;
  model.name = config->name;
  model.runtime = std::make_unique<npu_engine::TavLlmModelRuntime>(config);
  model.config = std::move(config);
  return model;
}

// Builds the model the same way as npu_model, with a llama.cpp runtime instead. The name and
// runtime must come before the config is moved.
HostedModel gguf_model(std::shared_ptr<promptcraft::ModelConfig> config) {
  HostedModel model;
  model.name = config->name;
  model.runtime = std::make_unique<gguf::LlamaCppModelRuntime>(config);
  model.config = std::move(config);
  return model;
}

// One cloud runner per routed request: a runner serves one thread at a time,
// and making one costs nothing until its first call.
class RunnerRelay : public CloudRelay {
 public:
  explicit RunnerRelay(CloudApiConfig config) : config_(std::move(config)) {}

  // A fresh runner serves each call, set up from the stored config. The options are copied field
  // by field into the runner's arguments.
  engine::RuntimeResult complete(const std::vector<ChatMessage>& messages,
                                 const engine::RunOptions& options) override {
    runners::CloudModelRunner runner(config_);
    RunSingleOptions args;
    args.tools = options.tools;
    args.tool_choice = options.tool_choice;
    args.temperature = options.temperature;
    args.top_p = options.top_p;
    args.max_tokens = options.max_tokens;
    // Stop is set only when the request gave one. The visit turns whichever form the stop holds
    // into a RunnerStop.
    if (options.stop) args.stop = std::visit([](const auto& stop) { return RunnerStop(stop); }, *options.stop);
    RunnerResult reply = runner.run_single(messages, args);
    // A runner error becomes a 502 `server_error` for the client and is not returned as a result.
    if (reply.error) throw ApiError(502, "The cloud model failed: " + *reply.error, "server_error");

    engine::RuntimeResult result;
    // Text, finish reason and token count are copied only when they have the expected JSON type.
    // Otherwise the result keeps its default. Tool calls are always converted.
    if (reply.text.is_string()) result.text = reply.text.get<std::string>();
    result.tool_calls = reply.tool_calls.get<std::vector<ToolCall>>();
    if (reply.finish_reason.is_string()) result.finish_reason = reply.finish_reason.get<std::string>();
    if (reply.token_count.is_number_integer()) result.token_count = reply.token_count.get<int64_t>();
    return result;
  }

  std::string model_name() const override { return config_.model; }

 private:
  CloudApiConfig config_;
};

}  // namespace

// Picks the runtime by the backend string. For example, "gguf" gets the llama.cpp runtime, and
// "tpu" throws ValueError. `config` is still intact for the message because no branch moved it.
RuntimeFactory default_runtime_factory() {
  return [](std::shared_ptr<promptcraft::ModelConfig> config) {
    const std::string& backend = config->backend;
    if (backend == "orvo") return npu_model(std::move(config));
    if (backend == "llama.cpp" || backend == "llamacpp" || backend == "gguf") return gguf_model(std::move(config));
    throw ValueError("Unknown backend '" + backend + "' for model '" + config->name +
                     "': expected 'orvo' (NPU) or 'llama.cpp' (GGUF)");
  };
}

// The YAML is read once, here, and every later complete() reuses that config.
std::shared_ptr<CloudRelay> make_cloud_relay(const std::string& yaml_path) {
  return std::make_shared<RunnerRelay>(CloudApiConfig::from_yaml(yaml_path));
}

}  // namespace tavllm::app
