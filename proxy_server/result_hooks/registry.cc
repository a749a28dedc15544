/*
 * Keeps one process-wide, append-only list of tool-result hooks, keyed by lowercased user-agent
 * prefix, exact tool name and optional lowercased model, and picks a hook for a request. Every
 * path goes through registry(), which appends the built-in hooks exactly once before anything
 * else. Each append and each lookup then holds the registry mutex. A lookup prefers the longest
 * matching prefix and falls back to a hook that passes its input through unchanged.
 */
#include "result_hooks/registry.h"

#include <cassert>
#include <mutex>
#include <utility>
#include <vector>

#include "core/text.h"
#include "result_hooks/builtin_hooks.h"

namespace tavllm::result_hooks {
namespace {

struct HookRecord {
  std::string prefix_lower;
  std::string tool;
  std::optional<std::string> model_lower;
  ToolHook func;
};

struct HookRegistry {
  std::mutex mutex;
  std::vector<HookRecord> records;  // registration order; append-only
};

std::optional<std::string> lower_model(std::optional<std::string_view> model) {
  if (!model) return std::nullopt;
  return text::to_lower(*model);
}

// The registry without its built-in records. Never destroyed, so hooks stay
// usable from other libraries' static destructors.
HookRegistry& bare_registry() {
  static HookRegistry* registry = new HookRegistry();
  return *registry;
}

void append_record(HookRecord record) {
  HookRegistry& registry = bare_registry();
  // Registrations can come from any thread, so the append is serialised with lookups.
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.records.push_back(std::move(record));
}

// The registry, its built-in records appended before anything else can see
// it.
HookRegistry& registry() {
  static std::once_flag once;
  // Other threads calling registry() wait until this once-block finishes, so the built-in records
  // always come first.
  std::call_once(once, [] {
    for (auto& hook : detail::builtin_hooks()) {
      // Prefix and model are lowercased here because lookups compare them against a lowercased
      // agent and model; the tool name keeps its case.
      append_record({text::to_lower(hook.user_agent), std::string(hook.tool),
                     lower_model(hook.model), std::move(hook.func)});
    }
  });
  return bare_registry();
}

}  // namespace

ToolHookRegistrar::ToolHookRegistrar(std::string prefix_lower, std::string tool,
                                     std::optional<std::string> model_lower)
    : prefix_lower_(std::move(prefix_lower)),
      tool_(std::move(tool)),
      model_lower_(std::move(model_lower)) {}

ToolHook ToolHookRegistrar::operator()(ToolHook func) const {
  assert(func);
  // This runs before the append so the built-ins precede this record, even when a registration
  // comes before any lookup.
  registry();  // built-in records first
  append_record({prefix_lower_, tool_, model_lower_, func});
  return func;
}

ToolHookRegistrar tool_hook(std::string_view user_agent, std::string_view tool,
                            std::optional<std::string_view> model) {
  return ToolHookRegistrar(text::to_lower(user_agent), std::string(tool), lower_model(model));
}

ToolHook get_tool_hook(std::string_view user_agent, std::string_view tool_name,
                       std::optional<std::string_view> model) {
  return ToolHookFinder(user_agent, model).find(tool_name);
}

ToolHookFinder::ToolHookFinder(std::string_view user_agent, std::optional<std::string_view> model)
    : agent_lower_(text::to_lower(user_agent)), model_lower_(lower_model(model)) {}

ToolHook ToolHookFinder::find(std::string_view tool_name) const {
  const std::string& agent_lower = agent_lower_;
  const std::optional<std::string>& model_lower = model_lower_;
  HookRegistry& hooks = registry();
  std::lock_guard<std::mutex> lock(hooks.mutex);
  const ToolHook* best = nullptr;
  size_t best_length = 0;
  for (const HookRecord& record : hooks.records) {
    // An empty prefix matches every user agent.
    if (!text::starts_with(agent_lower, record.prefix_lower)) continue;
    if (record.tool != tool_name) continue;
    // Without a model, records of any model match. With a model, a record needs exactly that
    // model, so a record with no model is skipped.
    if (model_lower && record.model_lower != model_lower) continue;
    // ">=": among equal prefix lengths the later registration wins.
    const size_t length = text::length(record.prefix_lower);
    if (best == nullptr || length >= best_length) {
      best = &record.func;
      best_length = length;
    }
  }
  if (best != nullptr) return *best;
  // When nothing matches, the hook returns the input text unchanged.
  return [](std::string_view input) -> std::optional<std::string> { return std::string(input); };
}

}  // namespace tavllm::result_hooks
