// Objects on their way into llama.cpp's chat code, in time linear in their
// members whatever their keys: llama.cpp's JSON values as the bootstrap
// patches them (patches/llama.cpp/0002: a text is read member by member
// without a look-up, and a walk over an object's members takes one step per
// member), and the request as chat_inputs hands it over.
//
// Each wide row holds 200,000 members: before, reading such an object took
// n^2 / 2 key comparisons and walking it n^2 / 2 steps, together minutes of
// CPU, past the test's time limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <json.h>

#include "core/json.h"
#include "core/json_members.h"
#include "gguf_engine/llama_chat_input.h"
#include "support/std_hash_keys.h"

namespace tavllm::gguf {
namespace {

constexpr size_t kWide = 200'000;

// An object of one member per key, in the keys' order, built in linear time.
Json object_of(const std::vector<std::string>& keys) {
  Json object = Json::object();
  object.get_ref<Json::object_t&>().reserve(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    json_detail::append_member(object, std::string(keys[i]), Json(static_cast<int64_t>(i)));
  }
  return object;
}

struct WideKeys {
  const char* name;
  std::vector<std::string> keys;
};

// Chosen keys share one std::hash value; ordinary ones are as a client
// sends them. Both are read and walked alike.
const std::vector<WideKeys>& wide_keys() {
  static const std::vector<WideKeys> rows = {
      {"chosen keys", testing::texts_sharing_std_hash(kWide, testing::KeyBytes::kAscii)},
      {"ordinary keys", testing::ordinary_texts(kWide)},
  };
  return rows;
}

TEST(LlamaJson, RepeatedKeysMergeAsTheLibraryMergesThem) {
  // The key keeps its first place and takes its last value, at every level
  // and however many members the object has.
  std::string wide = "{";
  std::string wide_merged = "{";
  for (int i = 0; i < 12; ++i) {
    wide += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    wide_merged += "\"k" + std::to_string(i) + "\":" + (i == 3 ? "\"x\"" : i == 0 ? "null" : std::to_string(i)) +
                   (i < 11 ? "," : "}");
  }
  wide += "\"k3\":\"x\",\"k0\":[1],\"k0\":null}";
  const struct {
    std::string text;
    std::string read;  // its dump
  } cases[] = {
      {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {R"({"a":1,"a":{"x":1},"b":0,"a":[2]})", R"({"a":[2],"b":0})"},
      {R"({"o":{"z":1,"y":2,"z":{"q":1,"q":2}},"o2":[{"a":1,"a":2},{}]})",
       R"({"o":{"z":{"q":2},"y":2},"o2":[{"a":2},{}]})"},
      {R"({"":1,"":2,"b":3})", R"({"":2,"b":3})"},
      {wide, wide_merged},
      {R"([1,"two",{"three":3.5,"four":null},[true,false]])", R"([1,"two",{"three":3.5,"four":null},[true,false]])"},
      {R"("text")", R"("text")"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(common_json::parse(c.text).dump(), c.read);
    EXPECT_EQ(common_json::parse_no_throw(c.text).dump(), c.read);
  }
}

TEST(LlamaJson, TextsThatAreNoJsonFailAsBefore) {
  for (const std::string text : {"{\"a\":}", "{\"a\":1,}", "[1,2", "{\"a\":1} x", "", "{\"a\" 1}"}) {
    SCOPED_TRACE(text);
    try {
      common_json::parse(text);
      ADD_FAILURE() << "read";
    } catch (const common_json_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("[json.exception.parse_error.101]", 0), 0u) << e.what();
    }
    EXPECT_TRUE(common_json::parse_no_throw(text).is_discarded());
  }
}

TEST(LlamaJson, WideObjectsAreReadAndWalkedInLinearTime) {
  for (const WideKeys& row : wide_keys()) {
    SCOPED_TRACE(row.name);
    const common_json read = common_json::parse(dump_json(object_of(row.keys)));
    ASSERT_TRUE(read.is_object());
    ASSERT_EQ(read.size(), kWide);
    // Both walks, in order: the iterator (key and value) and items().
    size_t i = 0;
    for (auto it = read.begin(); it != read.end(); ++it, ++i) {
      ASSERT_EQ(it.key(), row.keys[i]);
      ASSERT_EQ((*it).get<size_t>(), i);
    }
    EXPECT_EQ(i, kWide);
    i = 0;
    for (const auto& [key, value] : read.items()) {
      ASSERT_EQ(key, row.keys[i]);
      ASSERT_EQ(value.get<size_t>(), i);
      ++i;
    }
    EXPECT_EQ(i, kWide);
  }
}

TEST(LlamaJson, OnlyAnObjectsMembersHaveKeys) {
  const common_json list = common_json::parse("[1,2]");
  EXPECT_THROW(list.begin().key(), common_json_error);
  EXPECT_EQ(*list.begin(), common_json::parse("1"));
}

// A tool call whose record, and whose function, carry 200,000 members more
// than llama.cpp reads: they reach it in linear time and change nothing of
// what it takes from the call.
TEST(LlamaChatInput, ToolCallsWithManyExtraMembersAreHandedOverInLinearTime) {
  for (const WideKeys& row : wide_keys()) {
    SCOPED_TRACE(row.name);
    for (const bool in_function : {false, true}) {
      SCOPED_TRACE(in_function ? "in the function" : "in the record");
      Json wide = object_of(row.keys);
      Json call;
      if (in_function) {
        wide["name"] = "get_weather";
        wide["arguments"] = Json{{"city", "Paris"}};
        call = Json::object();
        call["id"] = "call_1";
        call["function"] = std::move(wide);
      } else {
        call = std::move(wide);
        call["id"] = "call_1";
        call["function"] = Json{{"name", "get_weather"}, {"arguments", {{"city", "Paris"}}}};
      }
      Json request = {{"messages",
                       Json::array({{{"role", "user"}, {"content", "Weather?"}},
                                    {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", Json::array()}}})}};
      request["messages"][1]["tool_calls"].push_back(std::move(call));
      const common_chat_templates_inputs inputs = chat_inputs(request, /*use_jinja=*/true);
      ASSERT_EQ(inputs.messages.size(), 2u);
      ASSERT_EQ(inputs.messages[1].tool_calls.size(), 1u);
      EXPECT_EQ(inputs.messages[1].tool_calls[0].name, "get_weather");
      EXPECT_EQ(inputs.messages[1].tool_calls[0].arguments, R"({"city": "Paris"})");
      EXPECT_EQ(inputs.messages[1].tool_calls[0].id, "call_1");
    }
  }
}

}  // namespace
}  // namespace tavllm::gguf
