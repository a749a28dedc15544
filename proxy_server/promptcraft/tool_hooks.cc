/*
 * Rewrites tool-result messages through the result-hook registry. First it maps tool-call ids to
 * function names across all assistant messages. Then it walks the tool messages and replaces each
 * content with what the hook for that tool returns. The whole map is built before any message is
 * rewritten, so a result may come before the call that names it. One ToolHookFinder is built per
 * call from the agent and model and is queried per result by tool name.
 */
#include "promptcraft/tool_hooks.h"

#include <optional>
#include <string>

#include "core/errors.h"
#include "core/format.h"
#include "core/json_truth.h"
#include "core/keyed_hash.h"
#include "core/log.h"
#include "core/text.h"
#include "promptcraft/messages.h"
#include "result_hooks/registry.h"

namespace tavllm::promptcraft {
namespace {

// The three slots take the agent, the tool name and the model, in that order, and "None" stands in
// for an absent model.
constexpr std::string_view kMsgApplyingHook = "Applying tool hook - user_agent: %s, tool_name: %s, model: %s";

// `text` as valid UTF-8, as the hook registry requires.
std::string valid_utf8(std::string_view text) {
  return text::is_valid_utf8(text) ? std::string(text) : text::decode_utf8_replace(text);
}

// Tool-call id -> function name over every assistant message, later records
// winning. Names stay JSON values: one that is not text fails only when a
// result needs it. Only text ids are kept, since only they can equal a
// result's tool_call_id. Keyed: the ids come from a request.
KeyedStringMap<Json> collect_tool_call_names(const std::vector<ChatMessage>& messages) {
  KeyedStringMap<Json> names;
  for (const ChatMessage& message : messages) {
    // Falsy tool_calls are skipped before the type check, so only a truthy value that is not a
    // list throws.
    if (message.role != "assistant" || !message.tool_calls || !json_truthy(*message.tool_calls)) continue;
    if (!message.tool_calls->is_array()) {
      throw argument_type_error("tool_calls", "list", kind_name(*message.tool_calls));
    }
    for (const Json& record : *message.tool_calls) {
      if (!record.is_object()) throw argument_type_error("tool_call", "dict", kind_name(record));
      const auto id = record.find("id");
      const auto function = record.find("function");
      if (function == record.end() || !json_truthy(*function)) continue;
      if (!function->is_object()) throw argument_type_error("function", "dict", kind_name(*function));
      const auto name = function->find("name");
      // This runs after the function type check, so a record without an id still throws when its
      // function is a non-empty non-map.
      if (id == record.end() || !json_truthy(*id) || name == function->end() || !json_truthy(*name)) continue;
      // Ids that are not text are dropped. A repeated id is overwritten: records with id "a"
      // naming "x" and then "y" leave "a" -> "y".
      if (id->is_string()) names[id->get<std::string>()] = *name;
    }
  }
  return names;
}

}  // namespace

void apply_tool_hooks(std::vector<ChatMessage>& messages, std::string_view user_agent, std::string_view model_type) {
  if (user_agent.empty()) return;
  const KeyedStringMap<Json> names = collect_tool_call_names(messages);
  // With no named calls no tool message can match, so the UTF-8 repair and the hook lookup are
  // skipped.
  if (names.empty()) return;

  const std::string agent = valid_utf8(user_agent);
  std::optional<std::string> model;
  // Lower-casing is only used for the "none" test, and the kept model keeps its original case.
  if (!model_type.empty() && text::to_lower(model_type) != "none") model = valid_utf8(model_type);
  auto& logger = log::get("promptcraft");
  const result_hooks::ToolHookFinder hooks(agent, model);

  for (ChatMessage& message : messages) {
    if (message.role != "tool" || !message.tool_call_id || message.tool_call_id->empty()) continue;
    const auto found = names.find(*message.tool_call_id);
    if (found == names.end()) continue;
    const std::string text = message_text(message.content);
    if (text.empty()) continue;
    const Json& name = found->second;
    // The name's type is checked only when a result needs it, so a non-text name that no result
    // references never throws.
    if (!name.is_string()) throw argument_type_error("tool_name", "str", kind_name(name));
    const std::string tool_name = valid_utf8(name.get_ref<const std::string&>());
    // The guard keeps the message from being formatted when debug is off.
    if (logger.should_log(spdlog::level::debug)) {
      logger.debug("{}", format_text(kMsgApplyingHook, {agent, tool_name, model ? *model : "None"}));
    }
    const result_hooks::ToolHook hook = hooks.find(tool_name);
    // A nullopt from the hook sets the content to monostate, that is, absent.
    std::optional<std::string> rewritten = hook(text);
    if (rewritten) {
      message.content = std::move(*rewritten);
    } else {
      message.content = std::monostate{};
    }
  }
}

}  // namespace tavllm::promptcraft
