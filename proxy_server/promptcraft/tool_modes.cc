/*
 * Decides two tool-handling switches from a ModelConfig: pass-through from metadata entries, and
 * prompt-only emulation from the model type or chat format. Pass-through takes precedence over
 * emulation.
 */
#include "promptcraft/tool_modes.h"

#include "core/text.h"
#include "promptcraft/tools.h"

namespace tavllm::promptcraft {

bool use_raw_tool_call_passthrough(const ModelConfig& config) {
  const Json& metadata = config.metadata;
  if (!metadata.is_object()) return false;
  // The first boolean entry decides: {"raw_tool_calls": false, "tool_call_mode": "raw"} gives
  // false. A non-boolean value falls through to the next key.
  for (const char* key : {"raw_tool_calls", "tool_passthrough"}) {
    const auto it = metadata.find(key);
    if (it != metadata.end() && it->is_boolean()) return it->get<bool>();
  }
  const auto mode_entry = metadata.find("tool_call_mode");
  const std::string mode =
      mode_entry == metadata.end() ? std::string() : text::to_lower(text::trim(text_form(*mode_entry)));
  return mode == "raw" || mode == "raw_text" || mode == "passthrough";
}

bool should_use_prompt_only_tools(const ModelConfig& config, const Json& tools) {
  require_tool_list(tools);
  if (tools.is_null() || tools.empty()) return false;
  // Pass-through disables emulation even for Gemma models.
  if (use_raw_tool_call_passthrough(config)) return false;
  const std::string model_type = text::to_lower(config.model_type);
  const std::string chat_format = text::to_lower(config.chat_format);
  return model_type == "gemma" || model_type == "gemma3" || model_type == "gemma4" || model_type == "gemma4-e2b" ||
         chat_format == "gemma";
}

}  // namespace tavllm::promptcraft
