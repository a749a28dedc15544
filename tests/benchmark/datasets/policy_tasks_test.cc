/*
 * Tests _convert_from_tasks, which builds items from local task lists. Each item gets a system
 * prompt from the domain's policy file, a user message from the task's instructions, and one turn
 * per group of evaluation actions. Each turn replays the earlier groups as call-and-reply history.
 * Tools come from the domain's tools source in the clone and from action names across all tasks,
 * and malformed tasks raise errors naming the domain.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "benchmark/datasets/policy_dialogs.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/text.h"
#include "support/temp_dir.h"

namespace tavllm::datasets {
namespace {

namespace stdfs = std::filesystem;

// action_id and arguments are left out when passed null or discarded, so a case can tell absent
// from null.
Json action(const char* id, const char* name, Json arguments = Json(Json::value_t::discarded)) {
  Json a = {{"name", name}};
  if (id) a["action_id"] = id;
  if (!arguments.is_discarded()) a["arguments"] = std::move(arguments);
  return a;
}

// A discarded actions value leaves out evaluation_criteria. Any other value, null included, is
// stored with reward_basis ["DB"].
Json task(Json id, Json actions, Json instructions = {{"reason_for_call", "R"}, {"known_info", "K"}}) {
  Json t = {{"id", std::move(id)}, {"user_scenario", {{"instructions", std::move(instructions)}}}};
  if (!actions.is_discarded()) t["evaluation_criteria"] = {{"actions", std::move(actions)}, {"reward_basis", {"DB"}}};
  return t;
}

class PolicyTasksTest : public ::testing::Test {
 protected:
  void write(const std::string& relative, const std::string& content) {
    stdfs::create_directories((clone_ / relative).parent_path());
    fs::write_file_atomic(clone_ / relative, content);
  }
  // Converts against the fixture's clone, so the policy and tool files written by write() are
  // found.
  Json convert(const Json& tasks, const std::string& domain = "airline") {
    return loader_._convert_from_tasks(tasks, domain, clone_);
  }
  // A braced list of tasks is always a list, even of one task.
  Json convert(std::initializer_list<Json> tasks, const std::string& domain = "airline") {
    return convert(Json(Json::array_t(tasks)), domain);
  }
  std::vector<int64_t> turn_indexes(const Json& item) {
    std::vector<int64_t> out;
    for (const Json& turn : item["turns"]) out.push_back(turn["turn_index"]);
    return out;
  }

  testing::TempDir root_{"policy_tasks"};
  stdfs::path clone_ = root_ / "dataset_repos/policy-dialogs";
  PolicyDialogsDataset loader_;
};

TEST_F(PolicyTasksTest, SystemPromptFromThePolicy) {
  // Policy text goes in verbatim, braces included, followed by one added newline. Telecom uses
  // main_policy.md over policy.md.
  write("data/tau2/domains/airline/policy.md", "Rules {x} and {agent_instruction}.\n");
  write("data/tau2/domains/telecom/policy.md", "not this one");
  write("data/tau2/domains/telecom/main_policy.md", "Telecom rules.");
  write("data/tau2/domains/shop/policy.md", "Shop rules.");
  const std::string instruction(_AGENT_INSTRUCTION);
  EXPECT_EQ(convert({task("1", nullptr)})[0]["turns"][0]["messages"][0]["content"],
            "<instructions>\n" + instruction + "\n</instructions>\n<policy>\nRules {x} and {agent_instruction}.\n\n</policy>");
  EXPECT_EQ(convert({task("1", nullptr)}, "telecom")[0]["turns"][0]["messages"][0]["content"],
            "<instructions>\n" + instruction + "\n</instructions>\n<policy>\nTelecom rules.\n</policy>");
  // _load_domain_policy reads a policy.md from any domain folder.
  EXPECT_EQ(PolicyDialogsDataset::_load_domain_policy("shop", clone_), "Shop rules.");
  // With no policy file, or an empty one, the system prompt is the agent instruction alone,
  // without tags.
  EXPECT_EQ(convert({task("1", nullptr)}, "retail")[0]["turns"][0]["messages"][0]["content"], instruction);
  write("data/tau2/domains/retail/policy.md", "");
  EXPECT_EQ(convert({task("1", nullptr)}, "retail")[0]["turns"][0]["messages"][0]["content"], instruction);
  // These lengths pin the prompt texts, so any edit to them shows up here.
  EXPECT_EQ(_AGENT_INSTRUCTION.size(), 306u);
  EXPECT_EQ(_SYSTEM_PROMPT_TEMPLATE.size(), 85u);
}

TEST_F(PolicyTasksTest, UserMessageAndSingleTurnTasks) {
  const struct {
    const char* name;
    Json instructions;
    const char* text;
  } cases[] = {
      {"all three", {{"reason_for_call", "R"}, {"known_info", 7}, {"task_instructions", "T"}},
       "Reason for call: R\nInformation: 7\nAdditional instructions: T"},
      {"no known_info", {{"reason_for_call", "R"}}, "Reason for call: R\nInformation: "},
      {"null known_info, empty extra", {{"reason_for_call", "R"}, {"known_info", nullptr}, {"task_instructions", ""}},
       "Reason for call: R\nInformation: None"},
      {"null reason, null extra", {{"reason_for_call", nullptr}, {"task_instructions", nullptr}},
       "Reason for call: None\nInformation: "},
  };
  // The reason and information lines are always present, and null is written as None. An absent
  // known_info leaves its line empty, and the extra line appears only for non-empty text.
  // user_task copies reason_for_call, null included, and is "" when it is absent.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json item = convert({task("1", nullptr, c.instructions)})[0];
    EXPECT_EQ(item["turns"][0]["messages"][1]["content"], c.text);
    EXPECT_EQ(item["user_task"], c.instructions.contains("reason_for_call") ? c.instructions["reason_for_call"] : Json(""));
  }
  // No evaluation criteria: one empty turn, no reward basis.
  const Json bare = convert({{{"id", 5}}})[0];
  const Json want = {
      {"item_id", "tau2_airline_5"},
      {"domain", "airline"},
      {"user_task", ""},
      {"turns",
       {{{"turn_index", 0},
         {"messages",
          {{{"role", "system"}, {"content", std::string(_AGENT_INSTRUCTION)}},
           {{"role", "user"}, {"content", "Reason for call: \nInformation: "}}}},
         {"tools", Json::array()},
         {"expected_tool_name", ""},
         {"expected_tool_arguments", nullptr},
         {"all_expected_actions", Json::array()},
         {"tool_response", nullptr},
         {"_mock_responses", Json::array()}}}},
      {"reward_basis", Json::array()}};
  EXPECT_EQ(dump_json(bare), dump_json(want));
  // Null actions: one turn too (falsy actions count as none for the tools as well).
  EXPECT_EQ(convert({task("1", nullptr)})[0]["turns"].size(), 1u);
  // An empty action list still keeps the reward basis from the criteria.
  EXPECT_EQ(convert({task("1", Json::array())})[0]["reward_basis"], Json({"DB"}));
}

TEST_F(PolicyTasksTest, GroupsHistoryAndCallIds) {
  // Groups are keyed by the text before "_" in action_id. Within a group, actions keep list order,
  // so "0_1" leads group 0 and is the expected call.
  const Json item = convert({task("7", {action("1_0", "b", {{"x", "\u00e9"}}), action("0_1", "a1", {{"n", 100.0}}),
                                        action("0_0", "a0"), action("2_0", "c", {{"k", nullptr}})})})[0];
  EXPECT_EQ(turn_indexes(item), (std::vector<int64_t>{0, 1, 2}));
  const Json& first = item["turns"][0];
  EXPECT_EQ(first["expected_tool_name"], "a1");
  EXPECT_EQ(dump_json(first["all_expected_actions"]),
            R"([{"name": "a1", "arguments": {"n": 100.0}}, {"name": "a0", "arguments": null}])");
  EXPECT_EQ(first["messages"].size(), 2u);
  // The call id is built from the item id, the group key and the function name, and each mock
  // reply reports success.
  EXPECT_EQ(dump_json(first["_mock_responses"][0]),
            R"({"role": "tool", "tool_call_id": "tau2_airline_7_0_a1", "content": "{\"status\": \"success\"}"})");
  const Json& second = item["turns"][1];
  // Turn 1 replays group 0 after the system and user messages: both calls first, then both
  // replies, six messages. Calls have null content and arguments as JSON text, "{}" when absent.
  ASSERT_EQ(second["messages"].size(), 6u);
  EXPECT_EQ(dump_json(second["messages"][2]),
            R"({"role": "assistant", "content": null, "tool_calls": [{"id": "tau2_airline_7_0_a1", "type": )"
            R"("function", "function": {"name": "a1", "arguments": "{\"n\": 100.0}"}}]})");
  EXPECT_EQ(second["messages"][3]["tool_calls"][0]["function"]["arguments"], "{}");
  EXPECT_EQ(second["messages"][4]["tool_call_id"], "tau2_airline_7_0_a1");
  EXPECT_EQ(second["messages"][5]["tool_call_id"], "tau2_airline_7_0_a0");
  const Json& third = item["turns"][2];
  ASSERT_EQ(third["messages"].size(), 8u);
  // Replayed arguments text escapes non-ASCII characters, unlike write_json_file.
  EXPECT_EQ(third["messages"][6]["tool_calls"][0]["function"]["arguments"], R"({"x": "\u00e9"})");
  EXPECT_EQ(dump_json(third["expected_tool_arguments"]), R"({"k": null})");
  // None of these turns carries a tool_response; the replies live in _mock_responses.
  for (const Json& turn : item["turns"]) EXPECT_TRUE(turn["tool_response"].is_null());
}

TEST_F(PolicyTasksTest, GroupOrderAndTurnIndexes) {
  const struct {
    const char* name;
    Json actions;
    std::vector<int64_t> indexes;
    std::vector<std::string> names;  // expected_tool_name per turn
  } cases[] = {
      {"10 after 9", {action("10_0", "ten"), action("9_0", "nine")}, {9, 10}, {"nine", "ten"}},
      {"b, 1, a, 0", {action("b", "b"), action("1", "one"), action("a", "a"), action("0", "zero")}, {0, 1, 0, 1},
       {"b", "a", "zero", "one"}},
      {"0 and 00 stay apart", {action("0_0", "x"), action("00_1", "y")}, {0, 0}, {"x", "y"}},
      {"no action ids", {action(nullptr, "p"), action(nullptr, "q")}, {0}, {"p"}},
      {"a lone group 3", {action("3", "three")}, {3}, {"three"}},
      {"leading underscore: the empty key", {action("_5", "e"), action("1_0", "one")}, {0, 1}, {"e", "one"}},
      {"a long digit key compares by value", {action("99999999999999999999_0", "big"), action("5_0", "five")},
       {}, {}},
  };
  // Non-numeric keys, including the empty key of "_5", come first in order of appearance and are
  // indexed 0, 1, ... Digit keys follow, sorted by value with the value as turn index, so "10"
  // comes after "9" and a lone "3" gives index 3. "0" and "00" stay separate groups that both get
  // index 0. Actions without ids form one group, and the 20-digit key raises ValueError.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.indexes.empty()) {
      EXPECT_THROW(convert({task("1", c.actions)}), ValueError);
      continue;
    }
    const Json item = convert({task("1", c.actions)})[0];
    EXPECT_EQ(turn_indexes(item), c.indexes);
    std::vector<std::string> names;
    for (const Json& turn : item["turns"]) names.push_back(turn["expected_tool_name"]);
    EXPECT_EQ(names, c.names);
  }
  // A group with the same function twice shares one call id.
  const Json twice = convert({task("1", {action("0_0", "f"), action("0_1", "f"), action("1_0", "g")})})[0];
  // Two calls to f in group 0 share one id, since the id depends only on item, group and name.
  EXPECT_EQ(twice["turns"][1]["messages"][2]["tool_calls"][0]["id"], twice["turns"][1]["messages"][3]["tool_calls"][0]["id"]);
}

TEST_F(PolicyTasksTest, ToolsAndDuplicatesAndErrors) {
  write("src/tau2/domains/airline/tools.py",
        "def book(self, flight_id: str):\n    \"\"\"Book a flight.\n\n    Args:\n        flight_id: The flight.\n    \"\"\"\n");
  // Tasks with the same id are both kept under one item id. Both items share one tool list, built
  // from every task's action names, and book's description comes from its docstring in tools.py.
  const Json items = convert({task("1", {action("0_0", "book")}), task("1", {action("0_0", "cancel")})});
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["item_id"], items[1]["item_id"]);
  EXPECT_EQ(items[0]["turns"][0]["tools"].size(), 2u);  // book and cancel, from all tasks
  EXPECT_EQ(items[0]["turns"][0]["tools"][0]["function"]["description"], "Book a flight.");
  EXPECT_EQ(items[0]["turns"][0]["tools"], items[1]["turns"][0]["tools"]);

  const struct {
    const char* name;
    Json tasks;
    const char* kind;
  } cases[] = {
      {"tasks not a list", Json::object(), "TypeError"},
      {"a task not a map", {1}, "TypeError"},
      {"no id", {{{"user_scenario", Json::object()}}}, "ValueError"},
      {"user_scenario null", {{{"id", 1}, {"user_scenario", nullptr}}}, "TypeError"},
      {"instructions a list", {{{"id", 1}, {"user_scenario", {{"instructions", {1}}}}}}, "TypeError"},
      {"criteria a text", {{{"id", 1}, {"evaluation_criteria", "x"}}}, "TypeError"},
      {"an action without name", {{{"id", 1}, {"evaluation_criteria", {{"actions", {{{"action_id", "0"}}}}}}}},
       "ValueError"},
  };
  // Each failure message starts with "Policy-Dialogs/airline". A missing id or action name is a
  // ValueError, and a wrong type anywhere, including a null user_scenario, is a TypeError.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      convert(c.tasks);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.kind()), c.kind);
      EXPECT_TRUE(text::starts_with(e.what(), "Policy-Dialogs/airline")) << e.what();
    }
  }
}

}  // namespace
}  // namespace tavllm::datasets
