/*
 * Tests apply_tool_hooks, which rewrites tool-result messages in place. It first maps each call id
 * to a function name taken from assistant tool_calls. Then each "tool" message whose id is known
 * gets the result of the hook that result_hooks finds for the user agent, tool name and model, or
 * else its own trimmed text. The helpers below build assistant messages from JSON call lists and
 * tool messages that carry a given id and content.
 */
#include "promptcraft/tool_hooks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/errors.h"
#include "core/log.h"
#include "result_hooks/registry.h"

namespace tavllm::promptcraft {
namespace {

// The role can be overridden so that cases can check that only the exact role "assistant" supplies
// calls.
ChatMessage assistant_calling(const std::string& calls_json, std::string role = "assistant") {
  return ChatMessage{.role = std::move(role), .tool_calls = parse_json(calls_json)};
}

// The role override lets cases check that only the exact role "tool" is treated as a result.
ChatMessage tool_result(const std::string& id, Content content, std::string role = "tool") {
  return ChatMessage{.role = std::move(role), .content = std::move(content), .tool_call_id = id};
}

std::vector<ContentItem> parts(std::initializer_list<const char*> texts) {
  std::vector<ContentItem> out;
  for (const char* t : texts) out.emplace_back(MessagePart{.type = "text", .text = t});
  return out;
}

constexpr const char* kReadFileCall = R"([{"id": "c1", "type": "function", "function": {"name": "read_file"}}])";

// Each case keeps its untrimmed " x " contents, so any rewrite at all would make the comparison
// fail.
TEST(ApplyToolHooks, LeavesMessagesAloneWhenNothingIsKnown) {
  struct Case {
    const char* name;
    std::vector<ChatMessage> messages;
    std::string user_agent = "Tinkerjay/1.0";
  };
  // An empty user agent disables everything. Calls lacking an id or name, or with a null function,
  // give no name. Role names must match exactly. Results with an unknown, missing or empty id are
  // skipped, and so are results with null, blank or all-blank-part content.
  const std::vector<Case> cases = {
      {.name = "empty user agent",
       .messages = {assistant_calling(kReadFileCall), tool_result("c1", std::string(" x "))},
       .user_agent = ""},
      {.name = "no tool calls", .messages = {ChatMessage{.role = "assistant"}, tool_result("c1", std::string(" x "))}},
      {.name = "calls without id or name",
       .messages = {assistant_calling(R"([{"function": {"name": "read_file"}}, {"id": "c1"},
                                           {"id": "", "function": {"name": "read_file"}},
                                           {"id": "c1", "function": null}, {"id": "c1", "function": {"name": ""}}])"),
                    tool_result("c1", std::string(" x "))}},
      {.name = "roles compared exactly",
       .messages = {assistant_calling(kReadFileCall, "Assistant"), assistant_calling(kReadFileCall),
                    tool_result("c1", std::string(" x "), "Tool"), tool_result("c1", std::string(" x "), " tool")}},
      {.name = "unknown, missing or empty id",
       .messages = {assistant_calling(kReadFileCall), tool_result("c2", std::string(" x ")),
                    ChatMessage{.role = "tool", .content = std::string(" x ")}, tool_result("", std::string(" x "))}},
      {.name = "no text in the result",
       .messages = {assistant_calling(kReadFileCall), tool_result("c1", std::monostate{}),
                    tool_result("c1", std::string(" \n ")), tool_result("c1", parts({" ", ""}))}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Works on a copy so the case's own messages stay the expected value.
    std::vector<ChatMessage> messages = c.messages;
    apply_tool_hooks(messages, c.user_agent, "qwen");
    EXPECT_EQ(messages, c.messages);
  }
}

// Only tool messages change, and the user message keeps its padding.
TEST(ApplyToolHooks, KnownResultsGoThroughTheirHookOrBecomeTrimmedText) {
  std::vector<ChatMessage> messages = {
      ChatMessage{.role = "user", .content = std::string("  read it  ")},
      assistant_calling(R"([{"id": "c1", "function": {"name": "read_file"}},
                            {"id": "c2", "function": {"name": "unhooked"}},
                            {"id": "c3", "function": {"name": "unhooked"}}])"),
      tool_result("c1", std::string("\n  hello\n[path: a.txt | lines: 1]  \n")),
      tool_result("c2", std::string("\n  plain  \n")),
      tool_result("c3", parts({" one ", "  ", "two\n"})),
  };
  apply_tool_hooks(messages, "TinkerjayCLI/2.1", "Qwen");
  EXPECT_EQ(messages[0].content, Content(std::string("  read it  ")));
  // The hook turns the body and the trailing "[path: … | lines: …]" footer into a JSON object.
  EXPECT_EQ(messages[2].content, Content(std::string(R"({"content": "hello", "path": "a.txt", "lines": "1"})")));
  // A tool with no hook falls back to trimmed text.
  EXPECT_EQ(messages[3].content, Content(std::string("plain")));
  // Each part is trimmed, blank parts are dropped, and the rest are joined with a newline.
  EXPECT_EQ(messages[4].content, Content(std::string("one\ntwo")));
  EXPECT_EQ(messages.size(), 5u);
}

// All names are gathered before any result is rewritten, so id c1's later list_dir name applies to
// both results, including the one that answers the earlier read_file call.
TEST(ApplyToolHooks, TheLaterCallOfAnIdNamesEveryResultOfIt) {
  std::vector<ChatMessage> messages = {
      assistant_calling(kReadFileCall),
      tool_result("c1", std::string("FILE: a.txt")),
      assistant_calling(R"([{"id": "c1", "function": {"name": "list_dir"}}])"),
      tool_result("c1", std::string("DIR: src")),
  };
  apply_tool_hooks(messages, "Tinkerjay", "qwen");
  EXPECT_EQ(messages[1].content, Content(std::string(R"([{"name": "a.txt", "type": "file"}])")));
  EXPECT_EQ(messages[3].content, Content(std::string(R"([{"name": "src", "type": "dir"}])")));
}

// The log shows "None" for an empty model or for "none" in any letter case, and other names as
// given. "llama" finds no read_file hook, so its result is just trimmed to "x".
TEST(ApplyToolHooks, ModelPassedAsGivenOrNoneAndLogged) {
  struct Case {
    std::string model_type;
    std::string logged_model;
    std::string content;  // the qwen read_file hook is found whenever no model or "qwen" is looked up
  };
  const std::vector<Case> cases = {
      {.model_type = "qwen", .logged_model = "qwen", .content = R"({"content": "x"})"},
      {.model_type = "Qwen", .logged_model = "Qwen", .content = R"({"content": "x"})"},
      {.model_type = "none", .logged_model = "None", .content = R"({"content": "x"})"},
      {.model_type = "NoNe", .logged_model = "None", .content = R"({"content": "x"})"},
      {.model_type = "", .logged_model = "None", .content = R"({"content": "x"})"},
      {.model_type = "llama", .logged_model = "llama", .content = "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model_type);
    std::vector<ChatMessage> messages = {assistant_calling(kReadFileCall), tool_result("c1", std::string(" x "))};
    // Exactly one debug line is expected, because only one result is processed.
    log::Capture capture(spdlog::level::debug);
    apply_tool_hooks(messages, "Tinkerjay/1", c.model_type);
    EXPECT_EQ(messages[1].content, Content(c.content));
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"Applying tool hook - user_agent: Tinkerjay/1, tool_name: "
                                                           "read_file, model: " +
                                                           c.logged_model});
  }
}

// A hook that returns nullopt leaves the content empty (monostate) rather than keeping the
// original text.
TEST(ApplyToolHooks, HookWithoutResultMakesTheContentAbsent) {
  // The call below passes "hook-test-drop/1" and still reaches this hook.
  result_hooks::tool_hook("hook-test-drop", "drop")([](std::string_view) { return std::nullopt; });
  std::vector<ChatMessage> messages = {assistant_calling(R"([{"id": "d", "function": {"name": "drop"}}])"),
                                       tool_result("d", std::string("gone"))};
  apply_tool_hooks(messages, "hook-test-drop/1", "none");
  EXPECT_EQ(messages[1].content, Content(std::monostate{}));
}

// Results are rewritten one at a time in message order. A throwing hook propagates, and rewrites
// already done stay.
TEST(ApplyToolHooks, FailuresReachTheCallerWithoutRollback) {
  result_hooks::tool_hook("hook-test-fail", "fail")([](std::string_view) -> std::optional<std::string> {
    throw ValueError("hook failed");
  });
  std::vector<ChatMessage> messages = {
      assistant_calling(R"([{"id": "a", "function": {"name": "plain"}}, {"id": "b", "function": {"name": "fail"}},
                            {"id": "c", "function": {"name": "plain"}}])"),
      tool_result("a", std::string(" first ")), tool_result("b", std::string(" second ")),
      tool_result("c", std::string(" third "))};
  // Result a has no hook, so it is trimmed to "first". Result b's hook then throws before result c
  // is reached.
  EXPECT_THROW(apply_tool_hooks(messages, "hook-test-fail", ""), ValueError);
  EXPECT_EQ(messages[1].content, Content(std::string("first")));
  // The failed result keeps its original, untrimmed content.
  EXPECT_EQ(messages[2].content, Content(std::string(" second ")));
  EXPECT_EQ(messages[3].content, Content(std::string(" third ")));

  struct Case {
    const char* calls;
    const char* result_id;
  };
  // The shapes tested are a non-object call, tool_calls that is not a list, a function given as a
  // string, and a numeric name. Each throws TypeError here because result c1 matches the call.
  const std::vector<Case> refused = {
      {.calls = R"(["c1"])", .result_id = "c1"},
      {.calls = R"({"id": "c1"})", .result_id = "c1"},
      {.calls = R"([{"id": "c1", "function": "read_file"}])", .result_id = "c1"},
      {.calls = R"([{"id": "c1", "function": {"name": 7}}])", .result_id = "c1"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.calls);
    std::vector<ChatMessage> bad = {assistant_calling(c.calls), tool_result(c.result_id, std::string("x"))};
    EXPECT_THROW(apply_tool_hooks(bad, "Tinkerjay", "qwen"), TypeError);
  }
  // A name that is not text fails only when a result needs it.
  std::vector<ChatMessage> unused = {assistant_calling(R"([{"id": "c1", "function": {"name": 7}}])"),
                                     tool_result("c2", std::string("x"))};
  // Result c2 matches no call, so the numeric name is never read.
  EXPECT_NO_THROW(apply_tool_hooks(unused, "Tinkerjay", "qwen"));
}

}  // namespace
}  // namespace tavllm::promptcraft
