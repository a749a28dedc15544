/*
 * Turns one loaded benchmark item into one of three output maps, chosen by dataset key.
 * convert_item normalises the key and hands the item to one of three shape builders. Each builder
 * first checks that the item is a map, copies required keys through `required`, which throws
 * NotFoundError, and copies optional keys through `value_or`. Lists come through list_or_empty,
 * which rejects a present value that is not a list. The dialog builder converts each turn with
 * convert_turn, and the function-calling builder scans messages with has_system_message to decide
 * whether to put the default system message first.
 */
#include "benchmark/converters.h"

#include <array>
#include <string>

#include "core/errors.h"
#include "core/json_truth.h"
#include "core/text.h"

namespace tavllm::benchmark {
namespace {

// The key is matched against these tables in order, then against kFncallKey; a key that matches
// none of them ends in ValueError.
constexpr std::array<std::string_view, 6> kMultipleChoiceKeys{"quiz",   "tenfold", "ten-fold",
                                                              "ten_fold", "mmstar", "ocrbench"};
constexpr std::array<std::string_view, 3> kDialogKeys{"policy_dialogs", "policy-dialogs", "policydialogs"};
constexpr std::string_view kFncallKey = "fncall";

void require_map_argument(const Json& item) {
  if (!item.is_object()) throw argument_type_error("item", "dict", kind_name(item));
}

// Returns a reference into `map` with no copy. The order in which a builder calls this decides
// which missing key the NotFoundError names first.
const Json& required(const Json& map, const char* key) {
  const auto it = map.find(key);
  if (it == map.end()) throw NotFoundError(std::string("Missing required key '") + key + "'");
  return *it;
}

// The value under `key`, or `fallback` when the key is absent (null stays null).
Json value_or(const Json& map, const char* key, Json fallback) {
  const auto it = map.find(key);
  return it == map.end() ? std::move(fallback) : *it;
}

// The list under `key`: an empty list when absent; anything but a list is a
// TypeError (a text would otherwise be taken apart character by character).
Json list_or_empty(const Json& map, const char* key) {
  const auto it = map.find(key);
  if (it == map.end()) return Json::array();
  if (!it->is_array()) {
    throw TypeError(std::string("Expected list for '") + key + "', got " + kind_name(*it));
  }
  return *it;
}

// `position` is used only in the error text. The result always has exactly these eight keys, and
// any other key in the turn is dropped; turn_index is checked before messages.
Json convert_turn(const Json& turn, size_t position) {
  if (!turn.is_object()) {
    throw TypeError("Expected dict for turn " + std::to_string(position) + ", got " + kind_name(turn));
  }
  Json out = Json::object();
  out["turn_index"] = required(turn, "turn_index");
  out["messages"] = required(turn, "messages");
  out["tools"] = value_or(turn, "tools", nullptr);
  out["expected_tool_name"] = value_or(turn, "expected_tool_name", "");
  out["expected_tool_arguments"] = value_or(turn, "expected_tool_arguments", nullptr);
  out["all_expected_actions"] = value_or(turn, "all_expected_actions", Json::array());
  out["tool_response"] = value_or(turn, "tool_response", nullptr);
  out["_mock_responses"] = value_or(turn, "_mock_responses", Json::array());
  return out;
}

// Stops at the first message whose role equals "system", so later messages are never checked:
// [system, 5] returns true, while [5, system] throws for message 0.
bool has_system_message(const Json& messages) {
  for (size_t i = 0; i < messages.size(); ++i) {
    const Json& message = messages[i];
    if (!message.is_object()) {
      throw TypeError("Expected dict for message " + std::to_string(i) + ", got " + kind_name(message));
    }
    const auto role = message.find("role");
    if (role != message.end() && *role == "system") return true;
  }
  return false;
}

}  // namespace

Json convert_item(std::string_view dataset_name, const Json& item) {
  require_map_argument(item);
  // Lower-cases first, then trims, so " FnCall " becomes "fncall" and matches. The error still
  // quotes dataset_name exactly as it was passed.
  const std::string lowered = text::to_lower(dataset_name);
  const std::string_view key = text::trim(lowered);
  for (std::string_view k : kMultipleChoiceKeys) {
    if (key == k) return tenfold_to_messages(item);
  }
  for (std::string_view k : kDialogKeys) {
    if (key == k) return policy_dialogs_to_turns(item);
  }
  if (key == kFncallKey) return fncall_to_messages(item);
  throw ValueError("Unknown dataset: " + std::string(dataset_name));
}

Json tenfold_to_messages(const Json& item) {
  require_map_argument(item);
  Json out = Json::object();
  out["item_id"] = required(item, "item_id");
  out["messages"] = required(item, "messages");
  // Always null in this shape, whatever tools the item has.
  out["tools"] = nullptr;
  out["ground_truth"] = required(item, "ground_truth");
  out["subject"] = value_or(item, "subject", "unknown");
  out["options"] = value_or(item, "options", Json::object());
  return out;
}

Json policy_dialogs_to_turns(const Json& item) {
  require_map_argument(item);
  Json out = Json::object();
  out["item_id"] = required(item, "item_id");
  out["domain"] = value_or(item, "domain", "unknown");
  out["user_task"] = value_or(item, "user_task", "");
  out["reward_basis"] = value_or(item, "reward_basis", Json::array());
  // Turns are converted in order, and the first bad turn throws, so no partly converted item is
  // ever returned.
  const Json turns = list_or_empty(item, "turns");
  Json converted = Json::array();
  for (size_t i = 0; i < turns.size(); ++i) converted.push_back(convert_turn(turns[i], i));
  out["turns"] = std::move(converted);
  return out;
}

Json fncall_to_messages(const Json& item) {
  require_map_argument(item);
  // This is a copy, so inserting the system message leaves `item` untouched.
  Json messages = list_or_empty(item, "messages");
  Json tools = value_or(item, "tools", Json::array());
  // An empty tools list or null tools fails json_truthy. Because of short-circuiting,
  // has_system_message then never runs, and non-map messages go unchecked.
  if (json_truthy(tools) && !has_system_message(messages)) {
    Json system = Json::object();
    system["role"] = "system";
    system["content"] = std::string(kDefaultToolSystem);
    messages.insert(messages.begin(), std::move(system));
  }
  Json out = Json::object();
  // Read after the messages and tools are built, so their TypeErrors are raised before a missing
  // item_id.
  out["item_id"] = required(item, "item_id");
  out["messages"] = std::move(messages);
  out["tools"] = std::move(tools);
  out["expected_tool_calls"] = value_or(item, "expected_tool_calls", Json::array());
  out["category"] = value_or(item, "category", "unknown");
  return out;
}

}  // namespace tavllm::benchmark
