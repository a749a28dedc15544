// Continuation detection against the stored conversation.
#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/log.h"
#include "npu_engine/runtime.h"
#include "runtime_fixture.h"

namespace tavllm::npu_engine {
namespace {

using testing::model_config;

// Builds a message with plain text content and every other field left at its default; the cases
// below show such a message's name, tool call ID and tool calls logged as 'None', so they compare
// as null rather than empty.
ChatMessage msg(std::string role, std::string text) { return ChatMessage{.role = role, .content = text}; }

// An assistant message with no content whose tool calls are the parsed JSON; passing "[]" gives an
// empty list, which the comparison keeps apart from a message with no tool calls at all.
ChatMessage call_message(const char* tool_calls_json) {
  ChatMessage m{.role = "assistant"};
  m.tool_calls = parse_json(tool_calls_json);
  return m;
}

// Every case starts with retain_history on, because detection returns nullopt whenever it is off.
class NpuContinuation : public ::testing::Test {
 protected:
  NpuContinuation() { rt.config->retain_history = true; }
  // Writes the stored conversation directly, so detection can be checked without a generation run.
  void store(std::vector<ChatMessage> messages) { rt._previous_messages.store(std::move(messages)); }
  TavLlmModelRuntime rt{model_config()};
};

// The request must be longer than the stored list for a delta to come back. With 2 stored
// messages, the same 2 give nullopt, 3 give the third alone, and 4 give the last 2.
TEST_F(NpuContinuation, LengthAndSetting) {
  const std::vector<ChatMessage> stored = {msg("user", "hi"), msg("assistant", "hello")};
  store(stored);
  auto request = stored;
  EXPECT_EQ(rt._detect_continuation(request), std::nullopt);  // a retried request
  request.push_back(msg("user", "more"));
  ASSERT_TRUE(rt._detect_continuation(request));
  EXPECT_EQ(*rt._detect_continuation(request), (std::vector<ChatMessage>{msg("user", "more")}));
  request.push_back(ChatMessage{.role = "tool", .content = std::string("r"), .tool_call_id = "c1"});
  EXPECT_EQ(rt._detect_continuation(request)->size(), 2u);
  // A matching prefix is not enough: turning the setting off, or emptying the stored list, turns
  // detection off.
  rt.config->retain_history = false;
  EXPECT_EQ(rt._detect_continuation(request), std::nullopt);
  rt.config->retain_history = true;
  rt._previous_messages.clear();
  EXPECT_EQ(rt._detect_continuation(request), std::nullopt);
}

// Each case stores one message and sends it followed by a new user message. Only position 0 is
// compared, so a delta comes back exactly when the two messages count as equal, and the last debug
// line is the mismatch report.
TEST_F(NpuContinuation, FieldComparisons) {
  ChatMessage part_list{.role = "user"};
  part_list.content = std::vector<ContentItem>{MessagePart{.type = "text", .text = "hi"},
                                               MessagePart{.type = "image_url", .image_url = ImageUrl{"http://x/a.png"}}};
  ChatMessage named = msg("user", "hi");
  named.name = "";
  ChatMessage with_id = msg("tool", "r");
  with_id.tool_call_id = "";
  // Text is compared after trimming, and a part list is compared by its text. Role, name and tool
  // call ID must match exactly, with null unequal to empty. Tool calls are compared in canonical
  // form: arguments that parse as JSON are reparsed, so key order and spacing drop out but 1 and
  // 1.0 stay different. Arguments that do not parse are compared as raw text.
  const struct {
    const char* name;
    ChatMessage stored;
    ChatMessage sent;
    bool continues;
    const char* log;  // the mismatch line, when there is one
  } cases[] = {
      {"blanks around the text", msg("user", "hi"), msg("user", "  hi\n"), true, nullptr},
      {"a text and a one-part list", msg("user", "hi"), part_list, true, nullptr},
      {"role case counts", msg("user", "hi"), msg("User", "hi"), false,
       "Role mismatch at index 0: \nprevious 'user'\n current 'User'"},
      {"other text", msg("user", "hi"), msg("user", "ho"), false,
       "Content text mismatch at index 0:\nprevious: 'hi'\n current: 'ho'"},
      {"null name against an empty one", msg("user", "hi"), named, false,
       "Name mismatch at index 0: \nprevious: 'None'\n current: ''"},
      {"null id against an empty one", msg("tool", "r"), with_id, false,
       "Tool call ID mismatch at index 0: \nprevious: 'None'\n current: ''"},
      {"null tool calls against an empty list", msg("assistant", ""), call_message("[]"), false,
       "Tool calls mismatch at index 0: \nprevious: 'None'\n current: '[]'"},
      {"empty lists", call_message("[]"), call_message("[]"), true, nullptr},
      {"arguments in another key order and spacing",
       call_message(R"([{"id": "c", "type": "function", "function": {"name": "f", "arguments": "{\"a\":1,\"b\":2}"}}])"),
       call_message(R"([{"id": "c", "type": "function", "function": {"name": "f", "arguments": "{ \"b\": 2, \"a\": 1 }"}}])"),
       true, nullptr},
      {"1 against 1.0",
       call_message(R"([{"id": "c", "function": {"name": "f", "arguments": "{\"a\": 1}"}}])"),
       call_message(R"([{"id": "c", "function": {"name": "f", "arguments": "{\"a\": 1.0}"}}])"), false,
       "Tool calls mismatch at index 0:\nprevious: '[{\"function\": {\"arguments\": \"{\\\"a\\\": 1}\", \"name\": \"f\"}, "
       "\"id\": \"c\"}]'\n current: '[{\"function\": {\"arguments\": \"{\\\"a\\\": 1.0}\", \"name\": \"f\"}, \"id\": "
       "\"c\"}]'"},
      {"another id", call_message(R"([{"id": "c1", "function": {"name": "f", "arguments": "{}"}}])"),
       call_message(R"([{"id": "c2", "function": {"name": "f", "arguments": "{}"}}])"), false, nullptr},
      {"an extra member", call_message(R"([{"id": "c", "function": {"name": "f", "arguments": "{}"}}])"),
       call_message(R"([{"id": "c", "index": 0, "function": {"name": "f", "arguments": "{}"}}])"), false, nullptr},
      {"arguments that are not JSON, same text", call_message(R"([{"function": {"arguments": "{oops"}}])"),
       call_message(R"([{"function": {"arguments": "{oops"}}])"), true, nullptr},
      {"arguments that are not JSON, other spacing", call_message(R"([{"function": {"arguments": "{oops"}}])"),
       call_message(R"([{"function": {"arguments": "{ oops"}}])"), false, nullptr},
      {"non-ASCII arguments keep their characters",
       call_message(R"([{"function": {"arguments": "{\"q\": \"é\"}"}}])"),
       call_message(R"([{"function": {"arguments": "{\"q\":\"\\u00e9\"}"}}])"), true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The stored list is replaced for each case, so no case sees an earlier one's conversation.
    store({c.stored});
    // Records debug lines only while the capture lives, so each case reads its own lines.
    log::Capture capture(spdlog::level::debug);
    const auto delta = rt._detect_continuation({c.sent, msg("user", "next")});
    EXPECT_EQ(delta.has_value(), c.continues);
    const auto lines = capture.messages();
    // A case without an expected line checks only the outcome.
    if (c.log != nullptr) {
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back(), c.log);
    }
  }
}

// The second argument leaves that many leading positions uncompared. Here the system prompts
// differ, so skip 0 fails and skip 1 passes. The delta still starts after the 3 stored messages,
// at request index 3.
TEST_F(NpuContinuation, SkipLeavesLeadingPositionsOut) {
  store({msg("system", "skills A"), msg("user", "hi"), msg("assistant", "yo")});
  const std::vector<ChatMessage> request = {msg("system", "skill text"), msg("user", "hi"), msg("assistant", "yo"),
                                            msg("user", "next")};
  EXPECT_EQ(rt._detect_continuation(request, 0), std::nullopt);
  log::Capture capture(spdlog::level::debug);
  const auto delta = rt._detect_continuation(request, 1);
  ASSERT_TRUE(delta);
  EXPECT_EQ(*delta, (std::vector<ChatMessage>{msg("user", "next")}));
  // With skip 1 the only debug lines are the two headers, which count the 4 sent and 3 stored
  // messages; no mismatch line follows.
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{
                                    "Checking for continuation..., current messages: 4,\n previous messages: 3",
                                    "Comparing messages for continuation..."}));
  // Mismatch indices count from the first compared position.
  auto changed = request;
  // Position 2 now differs. With skip 1 the report says index 1, that is 2 minus 1.
  changed[2] = msg("assistant", "other");
  capture.clear();
  EXPECT_EQ(rt._detect_continuation(changed, 1), std::nullopt);
  EXPECT_EQ(capture.messages().back(), "Content text mismatch at index 1:\nprevious: 'yo'\n current: 'other'");
  // A skip of 5 passes all 3 stored positions, so nothing is compared and any longer request
  // continues.
  EXPECT_TRUE(rt._detect_continuation(changed, 5).has_value());  // nothing compared
}

// The canonical text sorts keys at every level, writes ", " and ": " separators and escapes
// non-ASCII characters. Arguments are reparsed the same way, so 1.50 becomes 1.5 and 1e2 becomes
// 100.0. A null list stays null and an empty one becomes "[]".
TEST_F(NpuContinuation, CanonicalText) {
  EXPECT_EQ(TavLlmModelRuntime::_normalize_tool_calls_for_comparison(std::nullopt), std::nullopt);
  EXPECT_EQ(TavLlmModelRuntime::_normalize_tool_calls_for_comparison(Json::array()), "[]");
  EXPECT_EQ(TavLlmModelRuntime::_normalize_tool_calls_for_comparison(parse_json(
                R"([{"type": "function", "id": "c", "function": {"name": "é", "arguments": "{\"b\":[1.50,1e2],\"a\":\"é\"}"}}])")),
            R"([{"function": {"arguments": "{\"a\": \"\u00e9\", \"b\": [1.5, 100.0]}", "name": "\u00e9"}, "id": "c", "type": "function"}])");
  // Both a list element that is not an object and a top-level object in place of a list are
  // refused with TypeError.
  EXPECT_THROW(TavLlmModelRuntime::_normalize_tool_calls_for_comparison(parse_json("[1]")), TypeError);
  EXPECT_THROW(TavLlmModelRuntime::_normalize_tool_calls_for_comparison(parse_json("{}")), TypeError);
  // A stored tool call that is not a map fails the request.
  store({call_message("[[1]]")});
  EXPECT_THROW(rt._detect_continuation({call_message("[[2]]"), msg("user", "x")}), TypeError);
}

}  // namespace
}  // namespace tavllm::npu_engine
