/*
 * Tests the plain-text readings of chat messages. message_text trims content and joins non-blank
 * text parts with newlines, and system_prompt_from_messages collects system texts.
 * messages_to_prompt builds a labelled transcript, estimate_token_count approximates tokens from
 * code points, and message_debug_summary previews raw JSON messages. Request-shaped failures carry
 * status 400 and an exact detail.
 */
#include "promptcraft/messages.h"

#include <gtest/gtest.h>

#include "core/errors.h"

namespace tavllm::promptcraft {
namespace {

MessagePart text_part(std::string text) { return MessagePart{.type = "text", .text = std::move(text)}; }
MessagePart image_part() { return MessagePart{.type = "image_url", .image_url = ImageUrl{.url = "data:,"}}; }
ChatMessage msg(std::string role, Content content) { return ChatMessage{.role = std::move(role), .content = std::move(content)}; }

TEST(MessageText, Readings) {
  EXPECT_EQ(message_text(std::monostate{}), "");
  EXPECT_EQ(message_text(std::string(" \n T \t")), "T");
  // U+3000 counts as whitespace, so that part trims to nothing and is skipped; the image part adds
  // no line either.
  EXPECT_EQ(message_text(std::vector<ContentItem>{text_part("  A "), image_part(), text_part(" \u3000 "), text_part("B")}),
            "A\nB");
  // Plain maps with a text "text" read like text parts; other maps do not.
  EXPECT_EQ(message_text(std::vector<ContentItem>{Json{{"type", "text"}, {"text", " C "}}, Json{{"type", "text"}, {"text", 5}},
                                                  Json{{"type", "image_url"}}}),
            "C");
  EXPECT_EQ(message_text(std::vector<ContentItem>{}), "");
}

// The role is lower-cased but not trimmed, so " system" is not collected, and a blank system text
// is skipped.
TEST(SystemPrompt, CollectsSystemMessagesByLowerCasedRole) {
  const std::vector<ChatMessage> messages{msg("system", "A"), msg("user", "x"), msg("SYSTEM", " B "),
                                          msg(" system", "C"), msg("system", "  ")};
  EXPECT_EQ(system_prompt_from_messages(messages), "A\nB");
  EXPECT_EQ(system_prompt_from_messages({msg("user", "x")}), "");
}

TEST(Transcript, Labels) {
  struct Case {
    std::vector<ChatMessage> messages;
    std::string expected;
  };
  // A lone message whose role reads as user, or is empty, is unlabelled, while any other lone role
  // is labelled. Unknown and blank roles read as User, system messages are left out, and an
  // assistant message with only tool calls is dropped.
  const Case cases[] = {
      {{msg("system", "S"), msg("user", "T")}, "T"},
      {{msg("assistant", "T")}, "Assistant: T"},
      {{msg("wizard", "T")}, "User: T"},
      {{msg("   ", "T")}, "User: T"},
      {{msg("", "T")}, "T"},
      {{msg(" USER ", "T")}, "T"},
      {{msg("user", "A"), msg("assistant", "B"), msg("tool", "T")}, "User: A\nAssistant: B\nTool: T"},
      {{msg("user", "A"), ChatMessage{.role = "assistant", .tool_calls = Json::array({{{"id", "x"}}})}, msg("user", "line1\nline2")},
       "User: A\nUser: line1\nline2"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.expected);
    EXPECT_EQ(messages_to_prompt(test.messages), test.expected);
  }
}

TEST(Transcript, RequestErrorsCarry400AndExactDetail) {
  const std::vector<std::pair<std::vector<ChatMessage>, std::string>> cases{
      {{}, "messages must not be empty"},
      {{msg("system", "S")}, "messages do not contain usable text content"},
      {{msg("user", " \n "), msg("assistant", std::monostate{})}, "messages do not contain usable text content"},
  };
  for (const auto& [messages, detail] : cases) {
    try {
      messages_to_prompt(messages);
      ADD_FAILURE() << detail;
    } catch (const HttpError& e) {
      EXPECT_EQ(e.status(), 400);
      EXPECT_EQ(e.detail(), detail);
    }
  }
}

// The role's characters count too: "12345678" gives (8 + 4) / 4 = 3 and "123" gives (3 + 4) / 4 =
// 1, while no messages give 1.
TEST(TokenEstimate, CountsCodePointsOfTextToolCallsAndRole) {
  EXPECT_EQ(estimate_token_count({}), 1);
  EXPECT_EQ(estimate_token_count({msg("user", "12345678")}), 3);
  EXPECT_EQ(estimate_token_count({msg("user", "123")}), 1);
  // Two characters outside ASCII count two, not their six bytes: (2 + 10 + 4) / 4.
  EXPECT_EQ(estimate_token_count({msg("user", "\u4f60\u597d1234567890")}), 4);
  // Tool calls count as their one-line JSON text: [{"id": "\u00e9"}] is 13 characters.
  ChatMessage call{.role = "assistant", .tool_calls = Json::array({{{"id", "\u00e9"}}})};
  // 13 characters of tool-call JSON plus the 9 of "assistant", divided by 4, gives 5.
  EXPECT_EQ(estimate_token_count({call}), (13 + 9) / 4);
}

TEST(DebugSummary, PreviewsAndLimits) {
  Json messages = Json::array();
  for (int i = 0; i < 5; ++i) messages.push_back({{"role", "user"}, {"content", "m" + std::to_string(i)}});
  EXPECT_EQ(message_debug_summary(messages).size(), 2u);
  EXPECT_EQ(message_debug_summary(messages, -1).size(), 4u);
  EXPECT_EQ(message_debug_summary(messages, 0).size(), 0u);

  // A message with no role gets a null role, and one with no content gets an empty preview. A
  // 1,000-character content is previewed at 400 characters even with a limit of 10.
  const Json odd = Json::array({Json{{"content", std::string(1000, 'x')}}, Json{{"role", "tool"}}});
  const Json summary = message_debug_summary(odd, 10);
  EXPECT_EQ(dump_json(summary[1]), R"({"role": "tool", "content_preview": ""})");
  EXPECT_TRUE(summary[0]["role"].is_null());
  EXPECT_EQ(summary[0]["content_preview"].get<std::string>().size(), 400u);
  // Anything other than a JSON array of messages is a TypeError.
  EXPECT_THROW(message_debug_summary(Json::object()), TypeError);
}

}  // namespace
}  // namespace tavllm::promptcraft
