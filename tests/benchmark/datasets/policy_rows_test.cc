/*
 * Tests how PolicyDialogsDataset turns hub conversation rows into items and turns. _convert
 * numbers items by row position and keeps only rows that yield turns. _parse_turns makes a turn
 * for each assistant message with tool calls. When there are no calls but there is a user message,
 * it makes one fallback turn led by the agent instruction. Malformed rows raise TypeError naming
 * the domain and the row.
 */
#include <gtest/gtest.h>

#include <string>

#include "benchmark/datasets/policy_dialogs.h"
#include "core/errors.h"
#include "core/text.h"

namespace tavllm::datasets {
namespace {

Json msg(const char* role, Json content) { return {{"role", role}, {"content", std::move(content)}}; }

// Builds an assistant message with one call. A discarded value leaves "arguments" out, so a case
// can tell absent from null.
Json call(const char* name, Json arguments) {
  Json function = {{"name", name}};
  if (!arguments.is_discarded()) function["arguments"] = std::move(arguments);
  return {{"role", "assistant"}, {"content", ""}, {"tool_calls", {{{"id", "c"}, {"function", function}}}}};
}

Json tool_reply(const char* id, const char* content) {
  return {{"role", "tool"}, {"tool_call_id", id}, {"content", content}};
}

TEST(PolicyRows, PositionsAndPresence) {
  PolicyDialogsDataset loader;
  const Json rows = {
      {{"messages", {msg("user", "a")}}, {"task", "t0"}},
      {{"messages", Json::array()}},
      {{"messages", {msg("user", "c")}}, {"user_task", "u2"}, {"task", "t2"}},
      Json::object(),
      {{"messages", nullptr}, {"dialogue", {msg("user", "x")}}},
      {{"dialogue", {msg("user", "e")}}},
  };
  // Rows 1, 3 and 4 give no turns and are dropped, but ids keep the row position, zero-padded to
  // five digits. "dialogue" is read when "messages" is absent. user_task prefers "user_task" over
  // "task" and is "" when neither is present.
  const Json items = loader._convert(rows, "airline");
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["item_id"], "tau2_airline_00000");
  EXPECT_EQ(items[0]["user_task"], "t0");
  EXPECT_EQ(items[1]["item_id"], "tau2_airline_00002");
  EXPECT_EQ(items[1]["user_task"], "u2");
  EXPECT_EQ(items[2]["item_id"], "tau2_airline_00005");
  EXPECT_EQ(items[2]["user_task"], "");
  // With no tool calls, the single fallback turn opens with the agent instruction as its system
  // message, and its expected fields are empty or null.
  Json expected = {{"item_id", "tau2_airline_00000"},
                   {"domain", "airline"},
                   {"user_task", "t0"},
                   {"turns",
                    {{{"turn_index", 0},
                      {"messages", {msg("system", std::string(_AGENT_INSTRUCTION)), msg("user", "a")}},
                      {"tools", nullptr},
                      {"expected_tool_name", ""},
                      {"expected_tool_arguments", nullptr},
                      {"tool_response", nullptr}}}}};
  // Comparing dumps rather than values also checks key order.
  EXPECT_EQ(dump_json(items[0]), dump_json(expected));
}

TEST(PolicyRows, TurnsOfAConversation) {
  PolicyDialogsDataset loader;
  const Json discarded = Json(Json::value_t::discarded);
  const Json tools = {{{"type", "function"}}};
  const struct {
    const char* name;
    Json row;
    const char* turns;  // dump of the turns
  } cases[] = {
      {"two calls in one message, two replies",
       {{"messages",
         {msg("system", "S"), msg("user", "U"),
          {{"role", "assistant"},
           {"tool_calls",
            {{{"function", {{"name", "f"}, {"arguments", R"({"a": 1})"}}}}, {{"function", {{"name", "g"}}}}}}},
          tool_reply("1", "r1"), tool_reply("2", "r2")}},
        {"tools", tools}},
       R"([{"turn_index": 0, "messages": [{"role": "system", "content": "S"}, {"role": "user", "content": "U"}], )"
       R"("tools": [{"type": "function"}], "expected_tool_name": "f", "expected_tool_arguments": {"a": 1}, )"
       R"("tool_response": {"role": "tool", "tool_call_id": "1", "content": "r1"}}])"},
      {"two call turns share the user message",
       {{"messages", {msg("user", "U"), call("f", Json::object()), tool_reply("1", "r1"), call("g", "[1]"),
                      tool_reply("2", "r2")}}},
       R"([{"turn_index": 0, "messages": [{"role": "user", "content": "U"}], "tools": null, "expected_tool_name": )"
       R"("f", "expected_tool_arguments": {}, "tool_response": {"role": "tool", "tool_call_id": "1", "content": )"
       R"("r1"}}, {"turn_index": 1, "messages": [{"role": "user", "content": "U"}], "tools": null, )"
       R"("expected_tool_name": "g", "expected_tool_arguments": [1], "tool_response": {"role": "tool", )"
       R"("tool_call_id": "2", "content": "r2"}}])"},
      {"fallback turn with the agent instruction", {{"messages", {msg("user", "U"), msg("assistant", "hi")}}},
       nullptr},
      {"only system and answers", {{"messages", {msg("system", "S"), msg("assistant", "hi")}}}, "[]"},
      {"a call before any user message, bad arguments text",
       {{"messages", {tool_reply("0", "early"), call("f", "not json")}}, {"functions", Json::array()}},
       R"([{"turn_index": 0, "messages": [{"role": "user", "content": ""}], "tools": null, )"
       R"("expected_tool_name": "f", "expected_tool_arguments": {}, "tool_response": null}])"},
      {"arguments: empty text, absent, null",
       {{"messages", {msg("user", 5), call("a", ""), call("b", discarded), call("c", nullptr)}}},
       R"([{"turn_index": 0, "messages": [{"role": "user", "content": 5}], "tools": null, "expected_tool_name": )"
       R"("a", "expected_tool_arguments": {}, "tool_response": null}, {"turn_index": 1, "messages": [{"role": )"
       R"("user", "content": 5}], "tools": null, "expected_tool_name": "b", "expected_tool_arguments": {}, )"
       R"("tool_response": null}, {"turn_index": 2, "messages": [{"role": "user", "content": 5}], "tools": )"
       R"(null, "expected_tool_name": "c", "expected_tool_arguments": null, "tool_response": null}])"},
      {"a later system message applies to later turns",
       {{"messages", {msg("system", "A"), msg("user", "U"), call("f", "{}"), msg("system", ""), call("g", "{}")}}},
       R"([{"turn_index": 0, "messages": [{"role": "system", "content": "A"}, {"role": "user", "content": "U"}], )"
       R"("tools": null, "expected_tool_name": "f", "expected_tool_arguments": {}, "tool_response": null}, )"
       R"({"turn_index": 1, "messages": [{"role": "user", "content": "U"}], "tools": null, "expected_tool_name": )"
       R"("g", "expected_tool_arguments": {}, "tool_response": null}])"},
      {"Hub nulls: messages null beside a dialogue", {{"messages", nullptr}, {"dialogue", {msg("user", "U")}}},
       "[]"},
      {"Hub nulls: tools null, role null, tool_calls null",
       {{"messages", {{{"role", nullptr}, {"content", "x"}}, msg("user", "U"),
                      {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", nullptr}}}},
        {"tools", nullptr},
        {"functions", tools}},
       nullptr},
  };
  // Each assistant message gives one turn from its first call, paired with the next tool reply or
  // null. Arguments text is parsed as JSON; empty, absent or unparsable text gives {}, and null
  // stays null. A turn's messages are the current system message and the latest user message, or
  // an empty user message if none came yet. A later empty system message drops the system message
  // from later turns. A "functions" key did not supply tools in either case that has one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null "messages" gives no turns even beside a "dialogue".
    const Json turns = loader._parse_turns(c.row, "retail");
    if (c.turns) {
      EXPECT_EQ(dump_json(turns), c.turns);
    } else {  // a fallback turn
      ASSERT_EQ(turns.size(), 1u);
      // The fallback puts the agent instruction before the user message even when the row has no
      // system message.
      EXPECT_EQ(turns[0]["messages"][0]["content"], std::string(_AGENT_INSTRUCTION));
      EXPECT_EQ(turns[0]["messages"][1]["content"], "U");
      EXPECT_EQ(turns[0]["expected_tool_name"], "");
      EXPECT_TRUE(turns[0]["expected_tool_arguments"].is_null());
      EXPECT_TRUE(turns[0]["tools"].is_null());
    }
  }
}

TEST(PolicyRows, MalformedRowsNameTheDomainAndRow) {
  PolicyDialogsDataset loader;
  const struct {
    const char* name;
    Json row;
  } cases[] = {
      {"a row that is not a map", 3},
      {"a conversation that is a text", {{"messages", "abc"}}},
      {"a message that is not a map", {{"messages", {msg("user", "U"), 1}}}},
      {"tool_calls a map", {{"messages", {{{"role", "assistant"}, {"tool_calls", {{"a", 1}}}}}}}},
      {"a call that is not a map", {{"messages", {{{"role", "assistant"}, {"tool_calls", {1}}}}}}},
      {"function a text", {{"messages", {{{"role", "assistant"}, {"tool_calls", {{{"function", "f"}}}}}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // Each bad row sits at index 1 after a valid row, so the message must name row 1. Every
      // shape mismatch is a TypeError.
      loader._convert({{{"messages", {msg("user", "ok")}}}, c.row}, "telecom");
      ADD_FAILURE() << "no error";
    } catch (const TypeError& e) {
      EXPECT_TRUE(text::starts_with(e.what(), "Policy-Dialogs/telecom row 1")) << e.what();
    }
  }
}

}  // namespace
}  // namespace tavllm::datasets
