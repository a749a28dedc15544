// Continuation detection: does a request extend the stored conversation?
#include "core/errors.h"
#include "core/log.h"
#include "npu_engine/messages.h"
#include "npu_engine/runtime.h"
#include "promptcraft/messages.h"

namespace tavllm::npu_engine {
namespace {

// Every log line of the continuation check goes to the "llm.orvo" logger.
spdlog::logger& orvo() { return log::get("llm.orvo"); }

// Absent values print as "None" in the mismatch logs.
std::string shown(const std::optional<std::string>& v) { return v ? *v : "None"; }
std::string shown(const std::optional<Json>& v) { return v ? text_form(*v) : "None"; }

// Two absent lists are equal and one absent is unequal; otherwise json_equal decides.
bool tool_calls_equal(const std::optional<Json>& a, const std::optional<Json>& b) {
  if (!a || !b) return !a && !b;
  return json_equal(*a, *b);
}

}  // namespace

// Canonical text of a tool-call list for comparison: each call is copied, and when its function's
// arguments are a string that parses as JSON they are re-dumped with sorted keys, so
// '{"b":1,"a":2}' and '{"a":2,"b":1}' match; arguments that do not parse stay as given.
std::optional<std::string> TavLlmModelRuntime::_normalize_tool_calls_for_comparison(
    const std::optional<Json>& tool_calls) {
  if (!tool_calls) return std::nullopt;
  // A non-list throws, and so does any entry that is not a map, instead of comparing unequal.
  if (!tool_calls->is_array()) throw argument_type_error("tool_calls", "list", kind_name(*tool_calls));
  Json copies = Json::array();
  for (const Json& call : *tool_calls) {
    if (!call.is_object()) {
      throw TypeError(std::string("tool call must be a map, not ") + kind_name(call));
    }
    Json copy = call;
    const auto function = copy.find("function");
    if (function != copy.end() && function->is_object()) {
      const auto arguments = function->find("arguments");
      if (arguments != function->end() && arguments->is_string()) {
        if (auto parsed = try_parse_json(arguments->get_ref<const std::string&>())) {
          *arguments = dump_json(*parsed, {.sort_keys = true});
        }
      }
    }
    copies.push_back(std::move(copy));
  }
  // Sorted keys here make map key order irrelevant across the whole list, not just inside the
  // arguments.
  return dump_json(copies, {.sort_keys = true, .ensure_ascii = true});
}

std::optional<std::vector<ChatMessage>> TavLlmModelRuntime::_detect_continuation(
    const std::vector<ChatMessage>& messages, int64_t skip) const {
  // One snapshot for the whole check: a concurrent generation may replace
  // the stored list meanwhile, never change it.
  return detect_continuation_in(_previous_messages.load(), messages, skip);
}

// The stored list must be strictly shorter than the request, and each stored message from index
// `skip` on must match the request's message at the same index in role, text, tool calls,
// tool_call_id and name; the result is the request's messages past the stored ones. Example: skip
// 1, 3 stored, 5 sent: indices 1 and 2 are compared, and messages 3 and 4 are returned.
std::optional<std::vector<ChatMessage>> TavLlmModelRuntime::detect_continuation_in(
    const std::shared_ptr<const MessageSnapshot::List>& previous, const std::vector<ChatMessage>& messages,
    int64_t skip) const {
  auto& logger = orvo();
  logger.debug(fmt::runtime(messages::kCheckingContinuation), messages.size(), previous ? previous->size() : 0);
  if (!config->retain_history || !previous || previous->empty() || previous->size() >= messages.size()) {
    return std::nullopt;
  }
  logger.debug(messages::kComparingMessages);
  const size_t n = previous->size();
  // Messages before `skip` (a negative one counts as 0) are not compared; `i` counts from 0 at
  // `skip` and appears only in the logs.
  for (size_t p = skip < 0 ? 0 : static_cast<size_t>(skip); p < n; ++p) {
    const size_t i = p - static_cast<size_t>(skip < 0 ? 0 : skip);
    const ChatMessage& prev = (*previous)[p];
    const ChatMessage& cur = messages[p];
    if (prev.role != cur.role) {
      logger.debug(fmt::runtime(messages::kRoleMismatch), i, prev.role, cur.role);
      return std::nullopt;
    }
    const std::string prev_text = promptcraft::message_text(prev.content);
    const std::string cur_text = promptcraft::message_text(cur.content);
    if (prev_text != cur_text) {
      logger.debug(fmt::runtime(messages::kContentMismatch), i, prev_text, cur_text);
      return std::nullopt;
    }
    // Structural equality is checked first; the canonical texts are compared only when it fails
    // and both lists exist.
    if (!tool_calls_equal(prev.tool_calls, cur.tool_calls)) {
      if (!prev.tool_calls || !cur.tool_calls) {
        logger.debug(fmt::runtime(messages::kToolCallsMismatchNull), i, shown(prev.tool_calls), shown(cur.tool_calls));
        return std::nullopt;
      }
      const std::string prev_canonical = *_normalize_tool_calls_for_comparison(prev.tool_calls);
      const std::string cur_canonical = *_normalize_tool_calls_for_comparison(cur.tool_calls);
      if (prev_canonical != cur_canonical) {
        logger.debug(fmt::runtime(messages::kToolCallsMismatch), i, prev_canonical, cur_canonical);
        return std::nullopt;
      }
    }
    if (prev.tool_call_id != cur.tool_call_id) {
      logger.debug(fmt::runtime(messages::kToolCallIdMismatch), i, shown(prev.tool_call_id), shown(cur.tool_call_id));
      return std::nullopt;
    }
    if (prev.name != cur.name) {
      logger.debug(fmt::runtime(messages::kNameMismatch), i, shown(prev.name), shown(cur.name));
      return std::nullopt;
    }
  }
  return std::vector<ChatMessage>(messages.begin() + static_cast<std::ptrdiff_t>(n), messages.end());
}

}  // namespace tavllm::npu_engine
