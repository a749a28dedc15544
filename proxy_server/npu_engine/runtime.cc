/*
 * Reads a model's chat template from its tokenizer configuration and prepares the NPU binding on
 * demand. The constructor keeps the template text. _ensure_ready creates the binding through the
 * factory and builds an InitSignature from the request's sampling values over the model's. It
 * re-initialises the SDK only when that signature changed, forgetting the stored conversation
 * then. When the configuration gave no template, the SDK's Jinja template is taken after a
 * successful init.
 */
#include "npu_engine/runtime.h"

#include <chrono>

#include "core/errors.h"
#include "npu_engine/messages.h"
#include "promptcraft/chat_template.h"

namespace tavllm::npu_engine {

double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A null or missing entry gives the empty text. A list is scanned in order and its first entry
// named "default" wins; entries after it are not checked. Without one, a single-entry list gives
// that entry, so [{"name":"a","template":"x"}] gives "x", while two unnamed entries throw.
std::string chat_template_of(const Json& tokenizer_config) {
  const auto it = tokenizer_config.find("chat_template");
  if (it == tokenizer_config.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_array()) {
    // Named templates: the "default" entry, else the only one.
    const Json* chosen = nullptr;
    for (const Json& entry : *it) {
      if (!entry.is_object() || !entry.contains("template") || !entry["template"].is_string()) {
        throw TypeError("chat_template: every entry of a list must be a map with a text \"template\"");
      }
      const auto name = entry.find("name");
      if (name != entry.end() && name->is_string() && name->get<std::string>() == "default") {
        chosen = &entry;
        break;
      }
    }
    if (chosen == nullptr && it->size() == 1) chosen = &(*it)[0];
    if (chosen == nullptr) {
      throw TypeError("chat_template: a list of templates needs a \"default\" entry or exactly one entry");
    }
    return (*chosen)["template"].get<std::string>();
  }
  throw argument_type_error("chat_template", "str", kind_name(*it));
}

TavLlmModelRuntime::TavLlmModelRuntime(std::shared_ptr<ModelConfig> config, ClientFactory client_factory)
    : engine::BaseModelRuntime(std::move(config)), client_factory_(std::move(client_factory)) {
  set_finish_reason("stop");
  _tokenizer_config = promptcraft::parse_tokenizer_config(this->config->chat_format);
  _chat_template_str = chat_template_of(_tokenizer_config);
}

TavLlmModelRuntime::~TavLlmModelRuntime() = default;

// Only temperature and top_p come from the request. With a configured temperature of 0.7, an
// absent one gives 0.7 and 0.2 gives 0.2, so a request that changes either value forces a re-init.
InitSignature TavLlmModelRuntime::_signature(std::optional<double> temperature, std::optional<double> top_p) const {
  return InitSignature{
      .sampling_mode = config->sampling_mode,
      .top_k = config->top_k,
      .top_p = top_p.value_or(config->top_p),
      .temperature = temperature.value_or(config->temperature),
      .repeat_penalty = config->repeat_penalty,
      .loglevel = config->loglevel,
  };
}

void TavLlmModelRuntime::_ensure_ready(std::optional<double> temperature, std::optional<double> top_p) {
  if (!client) {
    // An empty factory means the default binding.
    client = client_factory_ ? client_factory_() : std::make_unique<LLMSDK>();
    if (!client) throw MissingComponentError(messages::kMissingBinding);
  }
  const InitSignature signature = _signature(temperature, top_p);
  if (initialized && current_signature == signature) return;
  // The old initialisation is released before the new one, and the stored conversation is dropped
  // with it.
  if (initialized) {
    client->uninit();
    initialized = false;
    _previous_messages.clear();
  }
  client->init(config->model_path,
               {.on_token = [this](const Result& payload, const std::any& user_data, RunStatus status) {
                  _callback(payload, user_data, status);
                },
                .sampling_mode = signature.sampling_mode,
                .top_k = signature.top_k,
                .top_p = signature.top_p,
                .temperature = signature.temperature,
                .repeat_penalty = signature.repeat_penalty,
                .presence_penalty = config->presence_penalty,
                .repeat_window = kRepeatWindow,
                .mmproj_path = config->mmproj_path});
  // An init that created no context is not counted as done: the next request
  // tries again (this one fails at its first call that needs the context).
  if (!client->context()) return;
  // Once filled, the template text persists across later re-inits, so the SDK is asked only until
  // it gives one non-empty answer.
  if (_chat_template_str.empty()) {
    std::optional<std::string> sdk_template = client->get_chat_template_jinja();
    if (sdk_template && !sdk_template->empty()) _chat_template_str = std::move(*sdk_template);
  }
  // Set only after every step that may throw, so a failure leaves initialized false and the next
  // call runs init again without uninit.
  initialized = true;
  current_signature = signature;
}

}  // namespace tavllm::npu_engine
