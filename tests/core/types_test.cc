/*
 * Pins the JSON mapping of the chat types. It covers which members are read, how absent and null
 * members are treated, which content items become typed parts and which stay raw Json, and that
 * writing back follows declaration order while keeping untyped items as sent. A member of the
 * wrong kind must raise TypeError naming that member. The file also checks the enum names and
 * CloudApiConfig::from_yaml. That fixture writes each YAML text to a new numbered file in a
 * temporary directory, and its failure check requires the api_key value to stay out of the error
 * message.
 */
#include "core/types.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/errors.h"
#include "support/temp_dir.h"

namespace tavllm {
namespace {

// Parses and converts in one step; a parse or conversion error reaches the caller as thrown.
ChatMessage message_from(const char* json_text) { return Json::parse(json_text).get<ChatMessage>(); }

TEST(ChatMessageJsonTest, FullMessageRoundTripsInDeclarationOrder) {
  // Keys deliberately out of declaration order in the input; tool_calls keep
  // their own key order as sent.
  const Json input = Json::parse(R"({
    "reasoning_content": "thinking",
    "content": [
      {"type": "text", "text": "look"},
      {"type": "image_url", "image_url": {"url": "data:image/png;base64,AAAA"}},
      {"type": "input_audio", "input_audio": {"data": "x"}},
      "bare text"
    ],
    "role": "user",
    "name": "ann",
    "tool_call_id": "call_1",
    "tool_calls": [{"type": "function", "id": "c1", "function": {"arguments": "{}", "name": "f"}}]
  })");
  const ChatMessage m = input.get<ChatMessage>();
  EXPECT_EQ(m.role, "user");
  EXPECT_EQ(m.name, "ann");
  EXPECT_EQ(m.tool_call_id, "call_1");
  EXPECT_EQ(m.reasoning_content, "thinking");
  ASSERT_TRUE(m.tool_calls.has_value());
  // The stored tool call still starts with type, its first key in the input, so tool_calls keep
  // the object's key order.
  EXPECT_EQ(m.tool_calls->at(0).begin().key(), "type");

  // Array content holds four items. The text and image_url objects become MessagePart, while the
  // input_audio object and the bare string stay Json.
  const auto& items = std::get<std::vector<ContentItem>>(m.content);
  ASSERT_EQ(items.size(), 4U);
  EXPECT_EQ(std::get<MessagePart>(items[0]), (MessagePart{.type = "text", .text = "look", .image_url = std::nullopt}));
  EXPECT_EQ(std::get<MessagePart>(items[1]),
            (MessagePart{.type = "image_url", .text = std::nullopt, .image_url = ImageUrl{.url = "data:image/png;base64,AAAA"}}));
  // The input_audio object is kept exactly as the input's third element.
  EXPECT_EQ(std::get<Json>(items[2]), input["content"][2]);
  EXPECT_EQ(std::get<Json>(items[3]), Json("bare text"));

  const Json expected = Json::parse(R"({
    "role": "user",
    "content": [
      {"type": "text", "text": "look"},
      {"type": "image_url", "image_url": {"url": "data:image/png;base64,AAAA"}},
      {"type": "input_audio", "input_audio": {"data": "x"}},
      "bare text"
    ],
    "name": "ann",
    "tool_call_id": "call_1",
    "tool_calls": [{"type": "function", "id": "c1", "function": {"arguments": "{}", "name": "f"}}],
    "reasoning_content": "thinking"
  })");
  EXPECT_EQ(Json(m), expected);  // ordered comparison: key order counts
  // Reading the written Json gives back an equal message, which closes the round trip.
  EXPECT_EQ(Json(m).get<ChatMessage>(), m);
}

TEST(ChatMessageJsonTest, ContentVariantsAndAbsentMembers) {
  // An empty object gives a default message. On write, role appears even as an empty string, while
  // the other absent members are left out.
  const ChatMessage bare = message_from(R"({})");
  EXPECT_EQ(bare, ChatMessage{});
  EXPECT_EQ(Json(bare), Json::parse(R"({"role": ""})"));  // absent members left out

  // A null for any of these members reads as if the member were absent.
  const ChatMessage nulls = message_from(
      R"({"role": null, "content": null, "name": null, "tool_calls": null, "reasoning_content": null})");
  EXPECT_EQ(nulls, ChatMessage{});

  EXPECT_EQ(std::get<std::string>(message_from(R"({"content": "hi"})").content), "hi");
  EXPECT_TRUE(std::get<std::vector<ContentItem>>(message_from(R"({"content": []})").content).empty());
  // An empty content array stays an array rather than becoming absent, and it is written back as
  // [].
  EXPECT_EQ(Json(message_from(R"({"role": "tool", "content": []})")), Json::parse(R"({"role": "tool", "content": []})"));
}

TEST(ChatMessageJsonTest, ContentItemsBecomePartsOnlyForKnownTypes) {
  // A single content item and whether it must become a MessagePart.
  struct Case {
    const char* item;
    bool is_part;
  };
  // Only the exact type strings text and image_url make a part, even when their other members are
  // missing. Another case, another type name, a non-string type, no type, or an item that is not
  // an object stays Json.
  const Case cases[] = {
      {.item = R"({"type": "text", "text": "a"})", .is_part = true},
      {.item = R"({"type": "text"})", .is_part = true},
      {.item = R"({"type": "image_url"})", .is_part = true},
      {.item = R"({"type": "TEXT", "text": "a"})", .is_part = false},
      {.item = R"({"type": "input_audio"})", .is_part = false},
      {.item = R"({"type": 5, "text": "a"})", .is_part = false},
      {.item = R"({"text": "no type"})", .is_part = false},
      {.item = R"("plain")", .is_part = false},
      {.item = R"(null)", .is_part = false},
      {.item = R"([1, 2])", .is_part = false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    Json message = {{"role", "user"}, {"content", Json::array({Json::parse(c.item)})}};
    const ChatMessage m = message.get<ChatMessage>();
    const auto& items = std::get<std::vector<ContentItem>>(m.content);
    ASSERT_EQ(items.size(), 1U);
    EXPECT_EQ(std::holds_alternative<MessagePart>(items[0]), c.is_part);
    EXPECT_EQ(Json(m), message);  // either way the item is written back as sent
  }
}

TEST(MessagePartJsonTest, ImageUrlVariants) {
  // The part text, the image_url expected after reading, and the expected written form.
  struct Case {
    const char* part;
    std::optional<std::variant<ImageUrl, Json>> image_url;
    const char* written;  // nullptr: written back exactly as read
  };
  // A url string gives an ImageUrl that keeps only url, so detail is lost on write, and a null url
  // gives an empty ImageUrl written as {}. An object without url, a non-string url, a bare string
  // and null stay Json and are written back untouched. A missing member leaves image_url empty.
  const Case cases[] = {
      {.part = R"({"type": "image_url", "image_url": {"url": "file:///a.png"}})",
       .image_url = ImageUrl{.url = "file:///a.png"},
       .written = nullptr},
      {.part = R"({"type": "image_url", "image_url": {"url": "http://x/a.png", "detail": "high"}})",
       .image_url = ImageUrl{.url = "http://x/a.png"},
       .written = R"({"type": "image_url", "image_url": {"url": "http://x/a.png"}})"},
      {.part = R"({"type": "image_url", "image_url": {"url": null}})",
       .image_url = ImageUrl{},
       .written = R"({"type": "image_url", "image_url": {}})"},
      {.part = R"({"type": "image_url", "image_url": {"uri": "x"}})",
       .image_url = Json::parse(R"({"uri": "x"})"),
       .written = nullptr},
      {.part = R"({"type": "image_url", "image_url": {"url": 7}})",
       .image_url = Json::parse(R"({"url": 7})"),
       .written = nullptr},
      {.part = R"({"type": "image_url", "image_url": "data:image/png;base64,AAAA"})",
       .image_url = Json("data:image/png;base64,AAAA"),
       .written = nullptr},
      {.part = R"({"type": "image_url", "image_url": null})", .image_url = Json(nullptr), .written = nullptr},
      {.part = R"({"type": "image_url"})", .image_url = std::nullopt, .written = nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.part);
    const Json in = Json::parse(c.part);
    const MessagePart part = in.get<MessagePart>();
    EXPECT_EQ(part.image_url, c.image_url);
    // The written form is compared with c.written when one is given, else with the input itself.
    EXPECT_EQ(Json(part), c.written ? Json::parse(c.written) : in);
  }
}

TEST(TypesJsonTest, WrongKindIsTypeErrorNamingTheMember) {
  struct Case {
    const char* message;
    const char* member;
  };
  // The error names the member whose kind is wrong. A text of 5 inside a content part reports
  // 'text', not 'content'. In the image_url case the detail of 1 is ignored and the object given
  // as text fails. A message that is not an object names the type.
  const Case cases[] = {
      {.message = R"({"role": 5})", .member = "'role'"},
      {.message = R"({"content": 5})", .member = "'content'"},
      {.message = R"({"content": {"type": "text"}})", .member = "'content'"},
      {.message = R"({"name": ["a"]})", .member = "'name'"},
      {.message = R"({"tool_call_id": 1})", .member = "'tool_call_id'"},
      {.message = R"({"tool_calls": {"id": "x"}})", .member = "'tool_calls'"},
      {.message = R"({"reasoning_content": false})", .member = "'reasoning_content'"},
      {.message = R"({"content": [{"type": "text", "text": 5}]})", .member = "'text'"},
      {.message = R"({"content": [{"type": "image_url", "image_url": {"url": "x", "detail": 1}, "text": {}}]})",
       .member = "'text'"},
      {.message = R"("just text")", .member = "'ChatMessage'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Only TypeError is caught; any other exception escapes and fails the test.
    try {
      message_from(c.message);
      ADD_FAILURE() << "expected TypeError";
    } catch (const TypeError& e) {
      // The member's quoted name must appear in the message.
      EXPECT_NE(std::string(e.what()).find(c.member), std::string::npos) << e.what();
    }
  }
}

TEST(TypesJsonTest, ToolRecordsRoundTrip) {
  const Json call_json = Json::parse(R"({"id": "call_0", "type": "function",
                                         "function": {"name": "get", "arguments": "{\"a\": 1}"}})");
  const ToolCall call = call_json.get<ToolCall>();
  // The expected struct leaves type out, so its default must equal the parsed "function".
  EXPECT_EQ(call, (ToolCall{.id = "call_0", .function = {.name = "get", .arguments = R"({"a": 1})"}}));
  EXPECT_EQ(Json(call), call_json);
  EXPECT_EQ(Json::parse(R"({"id": "x"})").get<ToolCall>().type, "function");
  // arguments must be a JSON string rather than an object, and function must be an object rather
  // than a string.
  EXPECT_THROW(Json::parse(R"({"function": {"name": "f", "arguments": {"a": 1}}})").get<ToolCall>(), TypeError);
  EXPECT_THROW(Json::parse(R"({"function": "f"})").get<ToolCall>(), TypeError);

  const Json tool_json = Json::parse(R"({"type": "function", "function": {"name": "get", "description": "d",
      "parameters": {"type": "object", "properties": {"z": {}, "a": {}}}}})");
  const ChatCompletionTool tool = tool_json.get<ChatCompletionTool>();
  EXPECT_EQ(tool.function.description, "d");
  // The parameters are written back with z before a, as read.
  EXPECT_EQ(Json(tool), tool_json);  // parameters keep their key order

  // type is filled in as function, and a null parameters is left out on write.
  const ChatCompletionTool minimal = Json::parse(R"({"function": {"name": "f", "parameters": null}})").get<ChatCompletionTool>();
  EXPECT_EQ(Json(minimal), Json::parse(R"({"type": "function", "function": {"name": "f"}})"));
  // An array for parameters is a TypeError.
  EXPECT_THROW(Json::parse(R"({"name": "f", "parameters": []})").get<FunctionDefinition>(), TypeError);

  const RoutingConfig routing{.original_prompt = "o", .fixed_prompt = "f", .routing_prompt = "r",
                              .path_template = "skills/{skill_name}/SKILL.md"};
  // The four members are written in declaration order and read back equal.
  const Json routing_json = routing;
  EXPECT_EQ(routing_json, Json::parse(R"({"original_prompt": "o", "fixed_prompt": "f", "routing_prompt": "r",
                                          "path_template": "skills/{skill_name}/SKILL.md"})"));
  EXPECT_EQ(routing_json.get<RoutingConfig>(), routing);
}

TEST(TypesTest, EnumNames) {
  // EXPECT_STREQ compares the characters of the returned C string, not the pointer.
  EXPECT_STREQ(to_string(RunStatus::NORMAL), "NORMAL");
  EXPECT_STREQ(to_string(RunStatus::FINISH), "FINISH");
  EXPECT_STREQ(to_string(RunStatus::ERROR), "ERROR");
  EXPECT_STREQ(to_string(RetStatus::SUCCESS), "SUCCESS");
  EXPECT_STREQ(to_string(RetStatus::FAILED), "FAILED");
  EXPECT_STREQ(to_string(SamplingMode::ARG_MAX), "ARG_MAX");
  EXPECT_STREQ(to_string(SamplingMode::TOP_P), "TOP_P");
  EXPECT_STREQ(to_string(SamplingMode::TOP_K), "TOP_K");
}

class CloudApiConfigTest : public ::testing::Test {
 protected:
  // Each call writes a new file (config0.yaml, config1.yaml, and so on), so one test can load
  // several texts without overwriting, and returns its path.
  std::string write(const std::string& text) {
    const auto path = dir_ / ("config" + std::to_string(files_++) + ".yaml");
    std::ofstream(path) << text;
    return path.string();
  }

  // Loads a file that must fail with ValueError, and checks the secret stays out of the message.
  void expect_value_error(const std::string& text) {
    SCOPED_TRACE(text);
    try {
      // If from_yaml returns, the test fails; exceptions other than ValueError propagate and fail
      // it too.
      CloudApiConfig::from_yaml(write(text));
      ADD_FAILURE() << "expected ValueError";
    } catch (const ValueError& e) {
      // The key text must not appear anywhere in the message.
      EXPECT_EQ(std::string(e.what()).find("sk-secret"), std::string::npos) << e.what();
    }
  }

  // Members are initialised in declaration order, so tmp_ must stay above dir_, which reads
  // tmp_.path().
  tavllm::testing::TempDir tmp_{"tavllm_cloud_cfg"};
  std::filesystem::path dir_ = tmp_.path();
  // The number of the next file write() creates.
  int files_ = 0;
};

TEST_F(CloudApiConfigTest, ReadsTopLevelAndNestedSettings) {
  // Top-level keys are read directly, and thinking: true sets the flag.
  const CloudApiConfig top = CloudApiConfig::from_yaml(
      write("model: gpt-4o-mini\nbase_url: https://api.example.com/v1\napi_key: sk-secret\nthinking: true\n"));
  EXPECT_EQ(top.model, "gpt-4o-mini");
  EXPECT_EQ(top.base_url, "https://api.example.com/v1");
  EXPECT_EQ(top.api_key, "sk-secret");
  EXPECT_TRUE(top.thinking);

  // Settings under cloud_api are read and the unrelated top-level key is ignored. A missing
  // api_key is empty and a missing thinking is false.
  const CloudApiConfig nested = CloudApiConfig::from_yaml(
      write("cloud_api:\n  model: qwen\n  base_url: http://localhost:8000/v1\nother: 1\n"));
  EXPECT_EQ(nested.model, "qwen");
  EXPECT_EQ(nested.base_url, "http://localhost:8000/v1");
  EXPECT_EQ(nested.api_key, "");
  EXPECT_FALSE(nested.thinking);
}

TEST_F(CloudApiConfigTest, MissingFileIsNotFound) {
  // A missing path is NotFoundError, not ValueError.
  EXPECT_THROW(CloudApiConfig::from_yaml((dir_ / "absent.yaml").string()), NotFoundError);
  EXPECT_THROW(CloudApiConfig::from_yaml(dir_.string()), NotFoundError);  // a directory is no file
}

TEST_F(CloudApiConfigTest, MalformedFilesAreValueErrorsWithoutTheKey) {
  // Every one of these is a ValueError: YAML syntax errors (an unclosed flow list or quote), an
  // empty file, a top-level list, a missing model or base_url, a non-string api_key, a non-boolean
  // thinking, and a cloud_api that is not a mapping. Most of these texts contain the key text, so
  // the message check has something it could leak.
  expect_value_error("api_key: sk-secret\nmodel: [unclosed\n");
  expect_value_error("api_key: \"sk-secret\nmodel: m\n");
  expect_value_error("");
  expect_value_error("- model\n- sk-secret\n");
  expect_value_error("api_key: sk-secret\nbase_url: http://x\n");           // no model
  expect_value_error("model: m\napi_key: sk-secret\n");                      // no base_url
  expect_value_error("model: m\nbase_url: http://x\napi_key: [sk-secret]\n");  // not text
  expect_value_error("model: m\nbase_url: http://x\napi_key: k\nthinking: sk-secret\n");
  expect_value_error("cloud_api: sk-secret\n");
}

}  // namespace
}  // namespace tavllm
