/*
 * Tests messages_to_llama_cpp, which turns chat messages into the JSON message list for llama.cpp.
 * The texts of every system message, trimmed, are merged behind an optional default into one
 * leading system message. Roles are read case-blind and trimmed, with unknown or blank roles
 * becoming user. Text content is trimmed while parts pass through mostly untrimmed, and messages
 * left with nothing usable are dropped. A request with no usable message at all fails with a 400.
 */
#include "promptcraft/llama_messages.h"

#include <gtest/gtest.h>

#include "core/errors.h"

namespace tavllm::promptcraft {
namespace {

MessagePart text_part(std::string text) { return MessagePart{.type = "text", .text = std::move(text)}; }
// Takes an optional URL so that a reference with no URL can be built; the output renders it as
// {"url": null}.
MessagePart image_part(std::optional<std::string> url) {
  return MessagePart{.type = "image_url", .image_url = ImageUrl{.url = std::move(url)}};
}
// Builds a message with only role and content; the cases set name, tool_call_id or tool_calls on
// the copy afterwards.
ChatMessage msg(std::string role, Content content) { return ChatMessage{.role = std::move(role), .content = std::move(content)}; }
using Parts = std::vector<ContentItem>;

// One tool call reused by several cases; where the message survives, it appears in the output
// exactly as given.
const Json kCalls = parse_json(R"([{"id": "call_1", "type": "function", "function": {"name": "f", "arguments": "{}"}}])");

TEST(MessagesToLlamaCpp, Conversions) {
  ChatMessage named = msg("user", "U");
  named.name = "ann";
  ChatMessage tool_text = msg("tool", "T");
  tool_text.tool_call_id = "call_1";
  ChatMessage tool_parts = msg("tool", Parts{text_part("T")});
  tool_parts.tool_call_id = "call_1";
  // Content stays at its default while tool calls are present, and the output still gives it an
  // empty "content" string.
  ChatMessage calls_only{.role = "assistant", .tool_calls = kCalls};
  // An empty part list with tool calls is dropped entirely: the tool calls do not rescue a parts
  // message with no usable part.
  ChatMessage calls_in_parts{.role = "assistant", .content = Parts{}, .tool_calls = kCalls};
  ChatMessage named_system = msg("system", "S");
  named_system.name = "sys";
  // Empty strings for id and name are left out of the output, just like absent ones.
  ChatMessage empty_id = msg("tool", "T");
  empty_id.tool_call_id = "";
  empty_id.name = "";

  struct Case {
    const char* label;
    std::vector<ChatMessage> messages;
    std::optional<std::string> default_system;
    // Parsed and dumped again before comparison, so the spacing written here does not matter.
    const char* expected;  // JSON text
  };
  const Case cases[] = {
      {"system texts merge behind the default", {msg("system", "S"), msg("user", "U"), msg("system", "T")}, "D",
       R"([{"role": "system", "content": "D\nS\nT"}, {"role": "user", "content": "U"}])"},
      {"lone system message", {msg("system", "S")}, std::nullopt, R"([{"role": "system", "content": "S"}])"},
      {"lone system message, empty default", {msg("system", " S ")}, "", R"([{"role": "system", "content": "S"}])"},
      {"user only", {msg("user", " U ")}, std::nullopt, R"([{"role": "user", "content": "U"}])"},
      {"default comes first, untrimmed", {msg("user", "U")}, " D ",
       R"([{"role": "system", "content": " D "}, {"role": "user", "content": "U"}])"},
      {"role readings",
       {msg(" Assistant ", "A"), msg("TOOL", "T"), msg("function", "F"), msg("   ", "B"), msg("", "E")},
       std::nullopt,
       R"([{"role": "assistant", "content": "A"}, {"role": "tool", "content": "T"}, {"role": "user", "content": "F"},)"
       R"( {"role": "user", "content": "B"}, {"role": "user", "content": "E"}])"},
      {"tool-call-only assistant gets empty content", {calls_only}, std::nullopt,
       R"([{"role": "assistant", "content": "", "tool_calls": [{"id": "call_1", "type": "function",)"
       R"( "function": {"name": "f", "arguments": "{}"}}]}])"},
      {"name kept; empty name and id left out", {named, empty_id}, std::nullopt,
       R"([{"role": "user", "content": "U", "name": "ann"}, {"role": "tool", "content": "T"}])"},
      {"tool text keeps its id", {tool_text}, std::nullopt,
       R"([{"role": "tool", "content": "T", "tool_call_id": "call_1"}])"},
      {"tool parts lose the id", {tool_parts}, std::nullopt,
       R"([{"role": "tool", "content": [{"type": "text", "text": "T"}]}])"},
      {"parts untrimmed, image reference as map",
       {msg("user", Parts{text_part(" A "), image_part("data:,x"), image_part(std::nullopt)})}, std::nullopt,
       R"([{"role": "user", "content": [{"type": "text", "text": " A "}, {"type": "image_url", "image_url": {"url": "data:,x"}},)"
       R"( {"type": "image_url", "image_url": {"url": null}}]}])"},
      {"empty text part keeps the message", {msg("user", Parts{text_part("")})}, std::nullopt,
       R"([{"role": "user", "content": [{"type": "text"}]}])"},
      {"parts without text or reference",
       {msg("user", Parts{MessagePart{.type = "audio", .text = "x"}, MessagePart{.type = "image_url"},
                          MessagePart{.type = "image_url", .image_url = Json("")},
                          MessagePart{.type = "image_url", .image_url = Json("u")}})},
       std::nullopt,
       R"([{"role": "user", "content": [{"type": "audio"}, {"type": "image_url"}, {"type": "image_url"},)"
       R"( {"type": "image_url", "image_url": "u"}]}])"},
      {"plain map passes through unchanged",
       {msg("user", Parts{parse_json(R"({"type": "text", "text": " A ", "cache": true})"), Json("plain text"), Json(5)})},
       std::nullopt, R"([{"role": "user", "content": [{"type": "text", "text": " A ", "cache": true}]}])"},
      {"parts-less messages dropped even with tool calls", {calls_in_parts, msg("user", Parts{Json("t")}), msg("user", "U")},
       std::nullopt, R"([{"role": "user", "content": "U"}])"},
      {"system parts joined", {msg("system", Parts{text_part("A"), text_part("B")}), msg("user", "U")}, std::nullopt,
       R"([{"role": "system", "content": "A\nB"}, {"role": "user", "content": "U"}])"},
      {"image-only system part leaves an empty line", {msg("system", Parts{image_part("u")}), msg("user", "U")}, "D",
       R"([{"role": "system", "content": "D\n"}, {"role": "user", "content": "U"}])"},
      {"image-only system part alone", {msg("system", Parts{image_part("u")})}, std::nullopt,
       R"([{"role": "system", "content": ""}])"},
      {"system name is not carried", {named_system, msg("user", "U")}, std::nullopt,
       R"([{"role": "system", "content": "S"}, {"role": "user", "content": "U"}])"},
      {"empty system text with tool calls contributes nothing",
       {ChatMessage{.role = "system", .tool_calls = kCalls}, msg("user", "U")}, "D",
       R"([{"role": "system", "content": "D"}, {"role": "user", "content": "U"}])"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.label);
    const Json result = messages_to_llama_cpp(test.messages, test.default_system);
    EXPECT_EQ(dump_json(result), dump_json(parse_json(test.expected)));
  }
}

// Each input is tried without and with the default "D": a default system text alone never makes a
// request usable.
TEST(MessagesToLlamaCpp, NoUsableMessageIs400WhateverTheDefault) {
  // No messages; content that is absent, empty or only whitespace; a blank system text plus an
  // empty part list.
  const std::vector<std::vector<ChatMessage>> cases{
      {},
      {msg("user", std::monostate{}), msg("assistant", ""), msg("user", " \n ")},
      {msg("system", "  "), msg("user", Parts{})},
  };
  for (const auto& messages : cases) {
    for (const std::optional<std::string>& default_system : {std::optional<std::string>(), std::optional<std::string>("D")}) {
      try {
        messages_to_llama_cpp(messages, default_system);
        ADD_FAILURE() << messages.size();
      } catch (const HttpError& e) {
        EXPECT_EQ(e.status(), 400);
        EXPECT_EQ(e.detail(), "messages do not contain usable text content");
      }
    }
  }
}

// System parts are joined as text, so a text map whose "text" is not a string is rejected there.
// The same map in a user message passes through unchecked.
TEST(MessagesToLlamaCpp, SystemPartMapWithNonTextTextIsATypeError) {
  const std::vector<ChatMessage> messages{msg("system", Parts{parse_json(R"({"type": "text", "text": 5})")})};
  EXPECT_THROW(messages_to_llama_cpp(messages, std::nullopt), TypeError);
  // The same map in a user message passes through unchecked.
  const std::vector<ChatMessage> user{msg("user", Parts{parse_json(R"({"type": "text", "text": 5})")})};
  EXPECT_EQ(messages_to_llama_cpp(user, std::nullopt)[0]["content"][0]["text"], 5);
}

// Merging 20,000 system messages must still finish and yield one system message plus the user one.
TEST(MessagesToLlamaCpp, LinearInTheNumberOfSystemMessages) {
  std::vector<ChatMessage> messages(20000, msg("system", "a system text of some length"));
  messages.push_back(msg("user", "U"));
  const Json result = messages_to_llama_cpp(messages, "D");
  ASSERT_EQ(result.size(), 2u);
  // "D" is 1 character, and each system message adds a newline plus its 28 characters: 1 + 20000 *
  // 29.
  EXPECT_EQ(result[0]["content"].get_ref<const std::string&>().size(), 1 + 20000 * 29u);
}

}  // namespace
}  // namespace tavllm::promptcraft
