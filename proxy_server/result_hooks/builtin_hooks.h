// The hooks of the agent client "Tinkerjay", registered on first access to
// the registry. Internal to result_hooks.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "result_hooks/registry.h"

namespace tavllm::result_hooks::detail {

struct BuiltinHook {
  std::string_view user_agent;
  std::string_view tool;
  std::optional<std::string_view> model;
  ToolHook func;
};

// The built-in hooks in their order of registration.
std::vector<BuiltinHook> builtin_hooks();

}  // namespace tavllm::result_hooks::detail
