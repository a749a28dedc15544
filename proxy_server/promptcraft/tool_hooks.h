// Rewriting the tool results of a conversation through the process-wide
// tool-result hooks (result_hooks/registry.h) before a prompt is built.
#pragma once

#include <string_view>
#include <vector>

#include "core/types.h"

namespace tavllm::promptcraft {

// Rewrites, in place, the content of each message whose role is exactly
// "tool" and whose tool_call_id names a call issued by an earlier or later
// message whose role is exactly "assistant" (no trimming, no case folding):
//   1. nothing happens when `user_agent` is empty;
//   2. the map tool-call id -> function name is built over all assistant
//      messages first, so a later call with the same id wins, also for a
//      result that stands before it; records without a truthy "id" and
//      function "name" are passed over;
//   3. a result with an unknown or missing id, or whose message_text is
//      empty, keeps its content untouched;
//   4. otherwise the content becomes get_tool_hook(user_agent, name,
//      model)(message_text(content)), where model is `model_type` as given
//      (not lower-cased) unless it is "" or any case of "none" (then none).
//      Without a matching hook the content becomes that text (trimmed, parts
//      joined by "\n"); a hook returning nullopt makes the content absent.
// Logs "Applying tool hook - ..." at debug level on "promptcraft" per result.
//
// The list keeps its length and order; only tool messages' content changes.
// Throws TypeError when an assistant message's tool_calls is not a list, a
// record in it is not a map, its "function" is neither empty nor a map, or
// the name that a result needs is not text. Errors of a hook reach the caller
// unchanged; nothing is rolled back, so results rewritten before the failure
// stay rewritten. Runs on the caller's thread and takes no lock; the caller
// must keep other threads away from `messages` during the call.
void apply_tool_hooks(std::vector<ChatMessage>& messages, std::string_view user_agent, std::string_view model_type);

}  // namespace tavllm::promptcraft
