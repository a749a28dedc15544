// What a request may hand to llama.cpp's chat code: every value, and every
// text llama.cpp reads as JSON, within the request reader's 256 levels.
#include "gguf_engine/request_nesting.h"

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/json.h"
#include "gguf_engine/runtime.h"

namespace tavllm::gguf {
namespace {

using ::testing::HasSubstr;

std::string nested_text(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Built in place: Json's own copy recurses once per level, so values this
// deep are only ever moved.
Json nested_value(int depth) {
  Json value = Json::array();
  Json* innermost = &value;
  for (int i = 1; i < depth; ++i) innermost = &innermost->emplace_back(Json::array());
  return value;
}

ChatMessage message(const std::string& role, Content content) {
  ChatMessage m;
  m.role = role;
  m.content = std::move(content);
  return m;
}

ChatMessage with_call(Json arguments) {
  ChatMessage m = message("assistant", std::string());
  Json function = {{"name", "f"}};
  function["arguments"] = std::move(arguments);
  Json call = {{"id", "c1"}, {"type", "function"}};
  call["function"] = std::move(function);
  m.tool_calls = Json::array();
  m.tool_calls->push_back(std::move(call));
  return m;
}

ChatCompletionTool tool_with(Json parameters) {
  ChatCompletionTool tool;
  tool.function.name = "f";
  tool.function.parameters = std::move(parameters);
  return tool;
}

struct Request {
  std::vector<ChatMessage> messages{};
  std::optional<std::vector<ChatCompletionTool>> tools{};
  std::optional<Json> tool_choice{};
};

// Moves its messages in (a braced list would copy them).
Request request_of(ChatMessage first, std::optional<ChatMessage> second = std::nullopt) {
  Request r;
  r.messages.push_back(std::move(first));
  if (second) r.messages.push_back(std::move(*second));
  return r;
}

// Each field at the limit passes and one level deeper is refused, naming the
// field; far past the limit the measure stays cheap and iterative.
TEST(RequestNesting, EveryFieldIsHeldToTheReadersDepth) {
  const std::string user_text = "Hi";
  const struct Row {
    const char* name;
    std::function<Request(int)> make;
    const char* field;
  } rows[] = {
      {"tool-call arguments text",
       [&](int d) { return request_of(message("user", user_text), with_call(nested_text(d))); },
       "messages[1].tool_calls[0].function.arguments"},
      {"tool-call arguments value",
       [&](int d) { return request_of(message("user", user_text), with_call(nested_value(d - 3))); },
       "messages[1].tool_calls"},
      {"tool result text",
       [&](int d) { return request_of(message("tool", nested_text(d))); }, "messages[0].content"},
      {"tool result parts joined",
       [&](int d) {
         std::vector<ContentItem> parts;
         parts.emplace_back(MessagePart{.type = "text", .text = std::string(d, '[')});
         parts.emplace_back(Json{{"type", "text"}, {"text", std::string(d, ']')}});
         return request_of(message(" Tool ", std::move(parts)));
       },
       "messages[0].content"},
      {"content part map",
       [&](int d) {
         std::vector<ContentItem> parts;
         Json map = {{"type", "data"}};
         map["data"] = nested_value(d - 1);
         parts.emplace_back(std::move(map));
         return request_of(message("user", std::move(parts)));
       },
       "messages[0].content[0]"},
      {"image reference",
       [&](int d) {
         std::vector<ContentItem> parts;
         MessagePart part{.type = "image_url"};
         part.image_url.emplace(std::in_place_type<Json>, nested_value(d));
         parts.emplace_back(std::move(part));
         return request_of(message("user", std::move(parts)));
       },
       "messages[0].content[0].image_url"},
      {"tool parameters",
       [&](int d) {
         Request r = request_of(message("user", user_text));
         r.tools.emplace().push_back(tool_with(nested_value(d)));
         return r;
       },
       "tools[0].function.parameters"},
      {"tool choice",
       [&](int d) {
         Request r = request_of(message("user", user_text));
         r.tool_choice = nested_value(d);
         return r;
       },
       "tool_choice"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Request at = row.make(kJsonMaxDepth);
    EXPECT_NO_THROW(check_request_nesting(at.messages, at.tools, at.tool_choice));
    for (const int depth : {kJsonMaxDepth + 1, 100'000}) {
      const Request past = row.make(depth);
      try {
        check_request_nesting(past.messages, past.tools, past.tool_choice);
        ADD_FAILURE() << "accepted at " << depth;
      } catch (const HttpError& e) {
        EXPECT_EQ(e.status(), 400);
        EXPECT_EQ(e.param(), row.field);
        EXPECT_THAT(e.detail(), HasSubstr("Invalid '" + std::string(row.field) + "'"));
        EXPECT_THAT(e.detail(), HasSubstr("more than the 256 this server reads"));
      }
    }
  }
}

// Texts llama.cpp keeps as text are not measured: deep brackets in a user's
// text, arguments or results that are not JSON, and results of other roles.
// A byte-order mark does not hide JSON from llama.cpp's reader.
TEST(RequestNesting, TextsThatStayTextPass) {
  const std::string deep = nested_text(1000);
  const std::vector<std::vector<ChatMessage>> accepted = {
      {message("user", deep)},
      {message("assistant", deep)},
      {message("tool", deep + "]")},
      {message("tool", "[" + deep)},
      {message("user", "Hi"), with_call(deep + " trailing")},
      {message("user", "Hi"), with_call("{\"a\": " + deep)},
  };
  for (const auto& messages : accepted) EXPECT_NO_THROW(check_request_nesting(messages, std::nullopt, std::nullopt));
  EXPECT_THROW(check_request_nesting({message("tool", "\xEF\xBB\xBF" + deep)}, std::nullopt, std::nullopt), HttpError);
}

// The runtime refuses before it takes its lock or loads its model.
TEST(RequestNesting, TheRuntimeRefusesBeforeLoading) {
  int loads = 0;
  LlamaCppModelRuntime runtime(std::make_shared<ModelConfig>(), [&](const LoadOptions&) -> std::unique_ptr<ChatEngine> {
    ++loads;
    throw ValueError("no model here");
  });
  std::vector<ChatMessage> messages = {message("user", "Hi"), with_call(nested_text(2000))};
  try {
    runtime.run(messages, std::nullopt);
    ADD_FAILURE() << "accepted";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.param(), "messages[1].tool_calls[0].function.arguments");
    EXPECT_EQ(e.detail(),
              "Invalid 'messages[1].tool_calls[0].function.arguments': its JSON nests 2000 levels deep, more than "
              "the 256 this server reads");
  }
  EXPECT_EQ(loads, 0);
  messages.pop_back();
  EXPECT_THROW(runtime.run(messages, std::nullopt), ValueError);
  EXPECT_EQ(loads, 1);
}

}  // namespace
}  // namespace tavllm::gguf
