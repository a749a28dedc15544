#include "runners/cloud_request.h"

#include <gtest/gtest.h>

#include "core/errors.h"

namespace tavllm::runners {
namespace {

ChatMessage user(std::string text) { return ChatMessage{.role = "user", .content = std::move(text)}; }

TEST(BuildChatBody, MembersInOrderAndOnlyWhenSet) {
  struct Case {
    const char* name;
    CloudRequestArgs args;
    bool thinking;
    std::string expected;
  };
  const std::string head = R"({"model": "m", "messages": [{"role": "user", "content": "hi"}])";
  const Case cases[] = {
      {"nothing set", {}, false, head + "}"},
      {"thinking", {}, true, head + R"(, "chat_template_kwargs": {"enable_thinking": true}})"},
      {"empty tools list", {.tools = std::vector<CloudTool>{}}, false, head + "}"},
      {"every option",
       {.tool_choice = Json("auto"), .temperature = 1.0, .top_p = 0.5, .max_tokens = 100, .stop = Json::array({"x"})},
       true,
       head + R"(, "tool_choice": "auto", "temperature": 1.0, "top_p": 0.5, "max_tokens": 100, "stop": ["x"], )"
              R"("chat_template_kwargs": {"enable_thinking": true}})"},
      {"map tool choice and text stop",
       {.tool_choice = Json{{"type", "function"}, {"function", {{"name", "f"}}}}, .stop = Json("END")},
       false,
       head + R"(, "tool_choice": {"type": "function", "function": {"name": "f"}}, "stop": "END"})"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(dump_json(build_chat_body("m", {user("hi")}, test.args, test.thinking)), test.expected);
  }
}

TEST(BuildChatBody, MessagesAndTypedToolsLoseNullMembers) {
  const ChatMessage tool_reply{.role = "tool", .content = "42", .tool_call_id = "call_1"};
  ChatMessage with_parts{.role = "user"};
  const MessagePart image{.type = "image_url", .image_url = Json(nullptr)};
  with_parts.content = std::vector<ContentItem>{MessagePart{.type = "text", .text = "look"}, image,
                                                Json{{"type", "text"}, {"text", nullptr}}};
  ChatMessage assistant{.role = "assistant"};
  assistant.tool_calls = Json::array({{{"id", "c"}, {"type", "function"}, {"extra", nullptr}}});
  ChatMessage null_calls{.role = "assistant", .content = "x"};
  null_calls.tool_calls = Json(nullptr);

  ChatCompletionTool typed;
  typed.function.name = "f";
  typed.function.parameters = Json{{"type", "object"}, {"default", nullptr}};
  const Json wire = {{"type", "function"}, {"function", {{"name", "g"}, {"description", nullptr}}}};
  const CloudRequestArgs args{.tools = std::vector<CloudTool>{typed, wire}};

  const Json body = build_chat_body("m", {tool_reply, with_parts, assistant, null_calls}, args, false);
  EXPECT_EQ(dump_json(body["messages"]),
            R"([{"role": "tool", "content": "42", "tool_call_id": "call_1"}, )"
            R"({"role": "user", "content": [{"type": "text", "text": "look"}, {"type": "image_url"}, )"
            R"({"type": "text", "text": null}]}, )"
            R"({"role": "assistant", "tool_calls": [{"id": "c", "type": "function", "extra": null}]}, )"
            R"({"role": "assistant", "content": "x"}])");
  EXPECT_EQ(dump_json(body["tools"]),
            R"([{"type": "function", "function": {"name": "f", "parameters": {"type": "object", "default": null}}}, )"
            R"({"type": "function", "function": {"name": "g", "description": null}}])");
}

TEST(ReadChatReply, TakesTheFirstChoiceAsReceived) {
  const Json response = parse_json(R"({
    "choices": [
      {"message": {"content": null, "tool_calls": [
          {"id": "a", "type": "", "function": {"name": "f", "arguments": "{\"x\": 1}"}},
          {"id": "b", "function": {"name": "g", "arguments": "{}"}},
          {"id": "c", "type": null, "function": {"name": "h", "arguments": "not json"}},
          {"id": 7, "type": "custom", "function": {"name": "i"}}]},
       "finish_reason": "tool_calls"},
      {"message": {"content": "ignored"}}],
    "usage": {"prompt_tokens": 3, "completion_tokens": 5, "total_tokens": 8},
    "timings": {"prompt_ms": 1.5, "predicted_ms": 20}})");
  const CloudReply reply = read_chat_reply(response);
  EXPECT_TRUE(reply.text.is_null());
  EXPECT_EQ(dump_json(reply.tool_calls),
            R"([{"id": "a", "type": "function", "function": {"name": "f", "arguments": "{\"x\": 1}"}}, )"
            R"({"id": "b", "type": "function", "function": {"name": "g", "arguments": "{}"}}, )"
            R"({"id": "c", "type": "function", "function": {"name": "h", "arguments": "not json"}}, )"
            R"({"id": 7, "type": "custom", "function": {"name": "i", "arguments": null}}])");
  EXPECT_EQ(reply.finish_reason, "tool_calls");
  EXPECT_EQ(reply.completion_tokens, 5);
  EXPECT_EQ(reply.total_tokens, 8);
  EXPECT_EQ(dump_json(reply.prefill_ms), "1.5");
  EXPECT_EQ(dump_json(reply.decode_ms), "20");
}

TEST(ReadChatReply, Defaults) {
  struct Case {
    const char* name;
    std::string response;
    std::string finish_reason;
    int tokens;
    std::string prefill;
    std::string decode;
  };
  const Case cases[] = {
      {"no usage, no timings", R"({"choices": [{"message": {"content": "a"}}]})", "stop", 0, "null", "null"},
      {"null finish reason", R"({"choices": [{"message": {"content": "a"}, "finish_reason": null}]})", "stop", 0,
       "null", "null"},
      {"empty finish reason", R"({"choices": [{"message": {"content": "a"}, "finish_reason": ""}]})", "stop", 0,
       "null", "null"},
      {"service's own finish reason", R"({"choices": [{"message": {"content": "a"}, "finish_reason": "eos"}]})",
       "eos", 0, "null", "null"},
      {"null usage", R"({"choices": [{"message": {"content": "a"}}], "usage": null})", "stop", 0, "null", "null"},
      {"empty timings", R"({"choices": [{"message": {"content": "a"}}], "timings": {}})", "stop", 0, "null",
       "null"},
      {"prompt time only",
       R"({"choices": [{"message": {"content": "a"}}], "usage": {"completion_tokens": 2}, "timings": {"prompt_ms": 4}})",
       "stop", 2, "4", "null"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const CloudReply reply = read_chat_reply(parse_json(test.response));
    EXPECT_EQ(reply.text, "a");
    EXPECT_EQ(reply.tool_calls, Json::array());
    EXPECT_EQ(reply.finish_reason, test.finish_reason);
    EXPECT_EQ(reply.completion_tokens, test.tokens);
    EXPECT_EQ(dump_json(reply.prefill_ms), test.prefill);
    EXPECT_EQ(dump_json(reply.decode_ms), test.decode);
  }
}

TEST(ReadChatReply, RefusesOtherShapes) {
  EXPECT_THROW(read_chat_reply(parse_json(R"({"choices": []})")), IndexError);
  EXPECT_THROW(read_chat_reply(parse_json(R"({"object": "chat.completion"})")), IndexError);
  for (const char* shape : {R"([1])", R"({"choices": {"a": 1}})", R"({"choices": [1]})", R"({"choices": [{}]})",
                            R"({"choices": [{"message": {"tool_calls": "x"}}]})",
                            R"({"choices": [{"message": {"tool_calls": [{"id": "a"}]}}]})"}) {
    SCOPED_TRACE(shape);
    EXPECT_THROW(read_chat_reply(parse_json(shape)), TypeError);
  }
}

}  // namespace
}  // namespace tavllm::runners
