// Task files of the local clone as dialog items.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "benchmark/datasets/policy_dialogs.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/json_truth.h"
#include "core/text.h"

namespace tavllm::datasets {
namespace {

std::filesystem::path domain_data_dir(const std::filesystem::path& clone_dir, const std::string& domain) {
  return clone_dir / "data" / "tau2" / "domains" / domain;
}

// A map member that must be a map when present.
Json map_member(const Json& map, const char* key, const std::string& where) {
  const auto it = map.find(key);
  // A missing member counts as an empty map, so a task without user_scenario or
  // evaluation_criteria still converts.
  if (it == map.end()) return Json::object();
  if (!it->is_object()) {
    throw TypeError("Policy-Dialogs/" + where + ": \"" + key + "\" is a " + kind_name(*it) + ", not a dict");
  }
  return *it;
}

Json member_or(const Json& map, const char* key, Json fallback) {
  const auto it = map.find(key);
  return it == map.end() ? std::move(fallback) : *it;
}

const Json& required(const Json& map, const char* key, const std::string& where) {
  const auto it = map.find(key);
  // ValueError rather than TypeError, so an absent id or name is told apart from a wrongly typed
  // member.
  if (it == map.end()) throw ValueError("Policy-Dialogs/" + where + " has no \"" + key + "\"");
  return *it;
}

// The system prompt: the template's fields replaced by concatenation, so a
// "{agent_instruction}" inside the policy stays as written.
std::string system_prompt(const std::string& policy) {
  // An empty policy, whether the file is missing or empty, skips the template: the bare
  // instruction is used with no tags.
  if (policy.empty()) return std::string(_AGENT_INSTRUCTION);
  const std::string_view tmpl = _SYSTEM_PROMPT_TEMPLATE;
  constexpr std::string_view kInstruction = "{agent_instruction}";
  constexpr std::string_view kPolicy = "{domain_policy}";
  const size_t at_instruction = tmpl.find(kInstruction);
  const size_t at_policy = tmpl.find(kPolicy);
  // The slicing below depends on this order: the text before the first field, the instruction, the
  // text between the fields, the policy, then the rest.
  static_assert(_SYSTEM_PROMPT_TEMPLATE.find("{agent_instruction}") <
                _SYSTEM_PROMPT_TEMPLATE.find("{domain_policy}"));
  std::string out(tmpl.substr(0, at_instruction));
  out += _AGENT_INSTRUCTION;
  out += tmpl.substr(at_instruction + kInstruction.size(), at_policy - at_instruction - kInstruction.size());
  out += policy;
  out += tmpl.substr(at_policy + kPolicy.size());
  return out;
}

// A group key made only of decimal digits, as digits (leading zeros dropped).
std::optional<std::string> decimal_value(const std::string& key) {
  // nullopt for an empty key, invalid UTF-8 or any non-digit code point. "007" gives "7", "000"
  // gives "0" and "1a" gives nullopt.
  if (key.empty() || !text::is_valid_utf8(key)) return std::nullopt;
  std::string digits;
  for (char32_t cp : text::to_u32(key)) {
    if (!text::is_decimal_digit(cp)) return std::nullopt;
    // Digits are mapped through text::digit_value, so the result holds only '0' to '9'.
    digits.push_back(static_cast<char>('0' + text::digit_value(cp)));
  }
  const size_t first = digits.find_first_not_of('0');
  return first == std::string::npos ? "0" : digits.substr(first);
}

// Orders canonical decimal texts by value, at any length.
bool value_less(const std::string& a, const std::string& b) {
  // Valid only because neither text has leading zeros: a shorter text is a smaller number, and
  // equal lengths compare lexically. So "9" < "10", although "10" < "9" as plain strings.
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

// Actions sharing the part of their action_id before the first '_', in first-seen order; `actions`
// points into the task's JSON, which must outlive the group.
struct Group {
  std::string key;
  std::string sort_value;  // canonical decimal; "0" for a key that is not all digits
  bool numeric = false;
  std::vector<const Json*> actions;
};

Json tool_call_message(const std::string& call_id, const Json& name, const Json& action) {
  Json function = Json::object();
  function["name"] = name;
  // Arguments go out as an ASCII-escaped JSON string, while the expected arguments in the turn
  // stay structured.
  function["arguments"] = dump_json(member_or(action, "arguments", Json::object()), {.ensure_ascii = true});
  Json call = Json::object();
  call["id"] = call_id;
  call["type"] = "function";
  call["function"] = std::move(function);
  Json message = Json::object();
  message["role"] = "assistant";
  message["content"] = nullptr;
  message["tool_calls"] = Json::array({std::move(call)});
  return message;
}

Json success_reply(const std::string& call_id) {
  Json reply = Json::object();
  reply["role"] = "tool";
  reply["tool_call_id"] = call_id;
  // Each action's reply is the same fixed success status; no tool is run.
  reply["content"] = dump_json(Json{{"status", "success"}});
  return reply;
}

Json turn_record(int64_t index, Json messages, const Json& tools, Json name, Json arguments, Json expected,
                 Json replies) {
  Json turn = Json::object();
  turn["turn_index"] = index;
  turn["messages"] = std::move(messages);
  turn["tools"] = tools;
  turn["expected_tool_name"] = std::move(name);
  turn["expected_tool_arguments"] = std::move(arguments);
  turn["all_expected_actions"] = std::move(expected);
  turn["tool_response"] = nullptr;
  // Unlike the row turns, these also carry every expected action of the group and their mocked
  // replies.
  turn["_mock_responses"] = std::move(replies);
  return turn;
}

}  // namespace

std::string PolicyDialogsDataset::_load_domain_policy(const std::string& domain,
                                                      const std::filesystem::path& clone_dir) {
  const auto dir = domain_data_dir(clone_dir, domain);
  std::string_view name = "policy.md";
  for (const auto& [known, file] : _POLICY_FILES) {
    // A later match would win; a domain not in the table keeps "policy.md". Exactly one path is
    // checked, and a missing file gives "".
    if (domain == known) name = file;
  }
  const auto path = dir / name;
  if (!std::filesystem::exists(path)) return "";
  return fs::read_text_file(path);
}

Json PolicyDialogsDataset::_convert_from_tasks(const Json& tasks, const std::string& domain,
                                               const std::filesystem::path& clone_dir) const {
  if (!tasks.is_array()) {
    throw TypeError("Policy-Dialogs/" + domain + ": tasks are a " + kind_name(tasks) + ", not a list");
  }
  const auto source_dir = clone_dir / "src" / "tau2" / "domains" / domain;
  Json tools;
  try {
    // Tools are parsed once per domain and shared by every turn of every task.
    tools = _parse_domain_tools(source_dir / "tools.py", tasks, source_dir / "user_tools.py");
  } catch (const TypeError& e) {
    // Only TypeErrors are prefixed with the domain; other errors from the tool parser pass through
    // unchanged.
    throw TypeError("Policy-Dialogs/" + domain + " " + e.what());
  }
  const Json system = {{"role", "system"}, {"content", system_prompt(_load_domain_policy(domain, clone_dir))}};

  Json items = Json::array();
  for (size_t position = 0; position < tasks.size(); ++position) {
    const Json& task = tasks[position];
    const std::string where = domain + " task " + std::to_string(position);
    if (!task.is_object()) {
      throw TypeError("Policy-Dialogs/" + where + " is a " + kind_name(task) + ", not a dict");
    }
    // The id is required, and the item id uses it as text_form renders it, unpadded, unlike the
    // row ids.
    const std::string task_id = text_form(required(task, "id", where));
    const Json instructions = map_member(map_member(task, "user_scenario", where), "instructions", where);
    const Json reason = member_or(instructions, "reason_for_call", "");
    std::string user_text = "Reason for call: " + text_form(reason) +
                            "\nInformation: " + text_form(member_or(instructions, "known_info", ""));
    // Appended only when json_truthy accepts the value.
    if (const Json extra = member_or(instructions, "task_instructions", ""); json_truthy(extra)) {
      user_text += "\nAdditional instructions: " + text_form(extra);
    }
    const Json base = {system, {{"role", "user"}, {"content", user_text}}};

    const Json criteria = map_member(task, "evaluation_criteria", where);
    const Json actions = member_or(criteria, "actions", Json::array());
    Json turns = Json::array();
    // A task without actions still gives one turn with no expected tool, so every task becomes an
    // item.
    if (!json_truthy(actions)) {
      turns.push_back(turn_record(0, base, tools, "", nullptr, Json::array(), Json::array()));
    } else {
      if (!actions.is_array()) {
        throw TypeError("Policy-Dialogs/" + where + ": actions are a " + kind_name(actions) + ", not a list");
      }
      std::vector<Group> groups;
      for (const Json& action : actions) {
        if (!action.is_object()) {
          throw TypeError("Policy-Dialogs/" + where + ": an action is a " + kind_name(action) + ", not a dict");
        }
        // Only the presence of "name" is checked. Its value is used both as the expected name and
        // in the call id.
        required(action, "name", where + " action");
        const std::string id = text_form(member_or(action, "action_id", "0_0"));
        // The key is the id up to its first '_', or the whole id when there is none: "2_1" gives
        // "2", and a missing id gives "0".
        const std::string key = id.substr(0, id.find('_'));
        auto group = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.key == key; });
        if (group == groups.end()) {
          const auto value = decimal_value(key);
          groups.push_back({key, value.value_or("0"), value.has_value(), {}});
          group = groups.end() - 1;
        }
        group->actions.push_back(&action);
      }
      // Non-digit keys sort as "0", and stable_sort keeps first-seen order among equal values:
      // keys "1", "b", "0" end up ordered "b", "0", "1".
      std::stable_sort(groups.begin(), groups.end(),
                       [](const Group& a, const Group& b) { return value_less(a.sort_value, b.sort_value); });

      Json history = Json::array();
      for (size_t g = 0; g < groups.size(); ++g) {
        const Group& group = groups[g];
        // A numeric group's turn index is its key's value, not its position, so keys "0" and "3"
        // give turns 0 and 3. A non-numeric group uses its sorted position.
        int64_t turn_index = static_cast<int64_t>(g);
        if (group.numeric) {
          // Digit keys that do not fit a turn index cannot be represented.
          if (value_less(std::to_string(INT64_MAX), group.sort_value)) {
            throw ValueError("Policy-Dialogs/" + where + ": action group " + group.key + " is too large");
          }
          turn_index = std::stoll(group.sort_value);
        }
        Json expected = Json::array();
        Json replies = Json::array();
        std::vector<std::string> call_ids;
        for (const Json* action : group.actions) {
          expected.push_back({{"name", (*action)["name"]}, {"arguments", member_or(*action, "arguments", nullptr)}});
          // Built from domain, task id, group key and action name; the same id links each call in
          // the history to its reply.
          call_ids.push_back("tau2_" + domain + "_" + task_id + "_" + group.key + "_" + text_form((*action)["name"]));
          replies.push_back(success_reply(call_ids.back()));
        }
        // Each turn starts from the system and user messages and adds the calls and replies of
        // every earlier group.
        Json messages = base;
        for (const Json& earlier : history) messages.push_back(earlier);
        const Json& first = *group.actions.front();
        // The group's first action is the expected call; all of its actions go into
        // all_expected_actions.
        turns.push_back(turn_record(turn_index, std::move(messages), tools, first["name"],
                                    member_or(first, "arguments", nullptr), std::move(expected), replies));
        // Skipped after the last group, since no later turn reads the history. All calls of the
        // group come first, then all their replies.
        if (g + 1 < groups.size()) {
          for (size_t a = 0; a < group.actions.size(); ++a) {
            history.push_back(tool_call_message(call_ids[a], (*group.actions[a])["name"], *group.actions[a]));
          }
          for (const Json& reply : replies) history.push_back(reply);
        }
      }
    }

    Json item = Json::object();
    item["item_id"] = "tau2_" + domain + "_" + task_id;
    item["domain"] = domain;
    // Holds the raw reason_for_call value, not the composed user text.
    item["user_task"] = reason;
    item["turns"] = std::move(turns);
    item["reward_basis"] = member_or(criteria, "reward_basis", Json::array());
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace tavllm::datasets
