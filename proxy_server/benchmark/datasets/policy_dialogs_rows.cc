// Recorded conversations (rows of the Hub) as dialog items.
#include <string>

#include "benchmark/datasets/policy_dialogs.h"
#include "core/errors.h"
#include "core/json_truth.h"

namespace tavllm::datasets {
namespace {

// The value of the first of `keys` present, else `fallback`. Presence
// decides: a null value is taken as null.
Json first_present(const Json& map, std::initializer_list<const char*> keys, Json fallback) {
  for (const char* key : keys) {
    if (const auto it = map.find(key); it != map.end()) return *it;
  }
  return fallback;
}

Json member_or(const Json& map, const char* key, Json fallback) {
  const auto it = map.find(key);
  // Looks up a single key; an explicit null is returned as null, not replaced by the fallback.
  return it == map.end() ? std::move(fallback) : *it;
}

[[noreturn]] void malformed(const std::string& where, const std::string& what, const Json& value) {
  // The expected kind follows `what`: "conversation" and "tool_calls" must be lists, and every
  // other part must be a dict.
  throw TypeError("Policy-Dialogs/" + where + ": " + what + " is a " + kind_name(value) + ", not " +
                  (what == "conversation" || what == "tool_calls" ? "a list" : "a dict"));
}

// Position 42 with width 5 gives "00042"; a value with more digits than the width is left as it
// is.
std::string zero_padded(size_t value, int width) {
  std::string digits = std::to_string(value);
  if (digits.size() < static_cast<size_t>(width)) digits.insert(0, static_cast<size_t>(width) - digits.size(), '0');
  return digits;
}

Json message(const char* role, const Json& content) { return {{"role", role}, {"content", content}}; }

Json turn_record(int64_t index, Json messages, const Json& tools, Json name, Json arguments) {
  Json turn = Json::object();
  turn["turn_index"] = index;
  turn["messages"] = std::move(messages);
  turn["tools"] = tools;
  turn["expected_tool_name"] = std::move(name);
  turn["expected_tool_arguments"] = std::move(arguments);
  turn["tool_response"] = nullptr;
  return turn;
}

// The turns of a row; `where` names the domain and row in errors.
Json parse_turns(const Json& row, const std::string& where) {
  Json turns = Json::array();
  if (!row.is_object()) malformed(where, "row", row);
  const Json conversation = first_present(row, {"messages", "dialogue"}, Json::array());
  // A conversation that json_truthy rejects yields no turns, and its type is checked only after
  // that test.
  if (!json_truthy(conversation)) return turns;
  if (!conversation.is_array()) malformed(where, "conversation", conversation);
  Json tools = first_present(row, {"tools", "functions"}, Json::array());
  // Tools that json_truthy rejects are stored as null in every turn.
  if (!json_truthy(tools)) tools = nullptr;

  int64_t next_index = 0;
  // These carry over between messages. Each tool call is paired with the latest system and user
  // texts, not with the full conversation history.
  Json system_text = "";
  Json user_text = "";
  for (const Json& entry : conversation) {
    if (!entry.is_object()) malformed(where, "message", entry);
    const Json role = member_or(entry, "role", "");
    const Json content = member_or(entry, "content", "");
    if (role == "system") {
      system_text = content;
    } else if (role == "user") {
      user_text = content;
    } else if (role == "assistant") {
      const Json tool_calls = member_or(entry, "tool_calls", Json::array());
      // An assistant message without tool calls makes no turn and leaves the carried texts
      // unchanged.
      if (!json_truthy(tool_calls)) continue;
      if (!tool_calls.is_array()) malformed(where, "tool_calls", tool_calls);
      // Only the first call of the message becomes the expected call.
      const Json& call = tool_calls.front();
      if (!call.is_object()) malformed(where, "tool call", call);
      const Json function = member_or(call, "function", Json::object());
      if (!function.is_object()) malformed(where, "function", function);
      Json arguments = member_or(function, "arguments", Json::object());
      if (arguments.is_string()) {
        // Text that does not parse as JSON becomes an empty object rather than an error.
        arguments = try_parse_json(arguments.get_ref<const std::string&>()).value_or(Json::object());
      }
      Json messages = Json::array();
      // The system message is left out when its text is not truthy; the user message is always
      // sent, even as "".
      if (json_truthy(system_text)) messages.push_back(message("system", system_text));
      messages.push_back(message("user", user_text));
      turns.push_back(
          turn_record(next_index++, std::move(messages), tools, member_or(function, "name", ""), std::move(arguments)));
    } else if (role == "tool") {
      // A reply attaches only to the latest turn that has none yet. Further replies, and replies
      // before any turn, are dropped.
      if (!turns.empty() && turns.back()["tool_response"].is_null()) {
        Json reply = Json::object();
        reply["role"] = "tool";
        reply["tool_call_id"] = member_or(entry, "tool_call_id", "");
        reply["content"] = content;
        turns.back()["tool_response"] = std::move(reply);
      }
    }
  }
  // A row with user text but no tool call still gives one turn with no expected tool, using
  // _AGENT_INSTRUCTION when there is no system text.
  if (turns.empty() && json_truthy(user_text)) {
    Json messages = Json::array();
    messages.push_back(message("system", json_truthy(system_text) ? system_text : Json(std::string(_AGENT_INSTRUCTION))));
    messages.push_back(message("user", user_text));
    turns.push_back(turn_record(0, std::move(messages), tools, "", nullptr));
  }
  return turns;
}

}  // namespace

Json PolicyDialogsDataset::_parse_turns(const Json& row, const std::string& domain) const {
  return parse_turns(row, domain + " row");
}

Json PolicyDialogsDataset::_convert(const Json& ds, const std::string& domain) const {
  if (!ds.is_array()) throw argument_type_error("ds", "list", kind_name(ds));
  Json items = Json::array();
  for (size_t position = 0; position < ds.size(); ++position) {
    const Json& row = ds[position];
    // Errors and ids both use the row's position in `ds`, so skipped rows leave gaps: only rows 0
    // and 2 with turns give tau2_airline_00000 and tau2_airline_00002.
    Json turns = parse_turns(row, domain + " row " + std::to_string(position));
    if (turns.empty()) continue;
    Json item = Json::object();
    item["item_id"] = "tau2_" + domain + "_" + zero_padded(position, 5);
    item["domain"] = domain;
    item["user_task"] = first_present(row, {"user_task", "task"}, "");
    item["turns"] = std::move(turns);
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace tavllm::datasets
