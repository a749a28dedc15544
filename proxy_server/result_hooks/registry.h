// The process-wide registry of tool-result hooks.
//
// A tool-result hook rewrites the text of one tool result (the content of a
// chat message of role "tool") before the model reads it. Hooks are chosen by
// the client's user agent (a registered prefix, compared lower-cased), the
// tool's name (exact) and optionally the model family (compared lower-cased).
//
// On first access the registry holds the four hooks of the agent client
// "Tinkerjay" for the model family "qwen" ("read_file", "list_dir",
// "web_search", "web_fetch"); later registrations append behind them.
// Records are only ever appended, never removed or merged.
//
// Thread safety: every function here may be called from any thread. The
// registry is guarded by one mutex held only for the duration of a single
// append or a single lookup walk; nothing is held across calls, and a hook is
// invoked without the registry's lock. A lookup racing with a registration
// may or may not see the new record.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tavllm::result_hooks {

// Rewrites the text of one tool result. The returned value becomes the tool
// message's new content; nullopt means the content becomes absent (none).
// The argument view is valid only during the call.
using ToolHook = std::function<std::optional<std::string>(std::string_view text)>;

// Hands a hook to the registry under the keys given to tool_hook(). Copyable;
// each call appends one record.
class ToolHookRegistrar {
 public:
  // Appends (prefix_lower, tool, model_lower, func) at the end of the
  // registry and returns `func` unchanged. No check for an existing record
  // with the same keys or the same function: registering twice adds two
  // records. REQUIRES: func is not empty.
  ToolHook operator()(ToolHook func) const;

  const std::string& prefix_lower() const { return prefix_lower_; }
  const std::string& tool() const { return tool_; }
  const std::optional<std::string>& model_lower() const { return model_lower_; }

 private:
  friend ToolHookRegistrar tool_hook(std::string_view, std::string_view,
                                     std::optional<std::string_view>);
  ToolHookRegistrar(std::string prefix_lower, std::string tool,
                    std::optional<std::string> model_lower);

  std::string prefix_lower_;
  std::string tool_;
  std::optional<std::string> model_lower_;
};

// Returns a registrar bound to `user_agent` lower-cased (a prefix of the
// client's user agent; "" matches every user agent), `tool` unchanged (its
// letter case counts) and `model` lower-cased (nullopt: the registration
// names no model). Nothing is registered until the registrar is called.
// REQUIRES: valid UTF-8 arguments.
ToolHookRegistrar tool_hook(std::string_view user_agent, std::string_view tool,
                            std::optional<std::string_view> model = std::nullopt);

// Returns the hook for a tool result, or a fresh pass-through hook (which
// returns its input unchanged) when no record matches. A record matches when
// the lower-cased `user_agent` begins with its prefix, its tool equals
// `tool_name` exactly and, when `model` is given, it was registered with a
// model equal to `model` lower-cased. A record registered without a model is
// therefore found only by lookups without a model, while a lookup without a
// model accepts records with any model or none. Of the matching records the
// longest prefix (in code points) wins, the later registration winning ties.
// Changes nothing, logs nothing. REQUIRES: valid UTF-8 arguments.
ToolHook get_tool_hook(std::string_view user_agent, std::string_view tool_name,
                       std::optional<std::string_view> model = std::nullopt);

// get_tool_hook for the tool results of one conversation: the user agent and
// the model are lower-cased once, when the finder is made, not once per
// result (a user agent of kilobytes and many results would cost their
// product). find(tool_name) returns what get_tool_hook(user_agent,
// tool_name, model) returns at that moment. REQUIRES: valid UTF-8 arguments.
class ToolHookFinder {
 public:
  explicit ToolHookFinder(std::string_view user_agent, std::optional<std::string_view> model = std::nullopt);
  ToolHook find(std::string_view tool_name) const;

 private:
  std::string agent_lower_;
  std::optional<std::string> model_lower_;
};

}  // namespace tavllm::result_hooks
