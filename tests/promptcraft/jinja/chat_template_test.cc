// parse_tokenizer_config and render_chat_template: reading chat_format
// settings, the variables a template sees, and argument checks.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/errors.h"
#include "core/json.h"
#include "promptcraft/chat_template.h"
#include "promptcraft/jinja/errors.h"
#include "support/deep_values.h"

namespace tavllm::promptcraft {
namespace {

namespace stdfs = std::filesystem;

class TokenizerConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = stdfs::temp_directory_path() /
           ("jinja_cfg_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::create_directories(dir_);
  }
  void TearDown() override { stdfs::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& bytes) {
    const stdfs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }

  stdfs::path dir_;
};

TEST_F(TokenizerConfigTest, ReadsFilesJsonTextAndTemplateText) {
  const std::string object_file =
      write("tc.json", R"({"chat_template": "{{ x }}", "bos_token": {"content": "<s>"}, "z": null})");
  const std::string long_template = "{% if x %}" + std::string(5000, 'a') + "{% endif %}";
  struct Case {
    const char* name;
    std::string input;
    Json expected;
  };
  const Case cases[] = {
      {.name = "empty", .input = "", .expected = Json::object()},
      {.name = "file with an object keeps every key as it stands",
       .input = object_file,
       .expected = parse_json(R"({"chat_template": "{{ x }}", "bos_token": {"content": "<s>"}, "z": null})")},
      {.name = "file with a list", .input = write("list.json", "[1, 2]"), .expected = Json::object()},
      {.name = "file with invalid JSON", .input = write("bad.json", "{nope"), .expected = Json::object()},
      {.name = "file with bytes that are not UTF-8",
       .input = write("latin1.json", "{\"a\": \"caf\xe9\"}"),
       .expected = Json::object()},
      {.name = "directory", .input = dir_.string(), .expected = Json::object()},
      {.name = "missing file", .input = (dir_ / "missing.json").string(), .expected = Json::object()},
      {.name = "JSON text comes before template text",
       .input = R"({"chat_template": "{% if a %}{{ b }}{% endif %}"})",
       .expected = parse_json(R"({"chat_template": "{% if a %}{{ b }}{% endif %}"})")},
      {.name = "long template text", .input = long_template,
       .expected = Json{{"chat_template", long_template}}},
      {.name = "JSON string holding {{ is template text, quotes included",
       .input = "\"{{ x }}\"",
       .expected = Json{{"chat_template", "\"{{ x }}\""}}},
      {.name = "single braces are no template", .input = "{x}", .expected = Json::object()},
      {.name = "plain text", .input = "chatml", .expected = Json::object()},
      {.name = "NUL byte in the text", .input = std::string("{{ a }}\0b", 9),
       .expected = Json{{"chat_template", std::string("{{ a }}\0b", 9)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_tokenizer_config(c.input), c.expected);
  }
}

Json msgs() { return parse_json(R"([{"role": "user", "content": "hi"}])"); }

TEST(RenderChatTemplate, ToolsAbsentAndEmptyRenderTheSame) {
  const std::string t = "{% if tools is not none %}T{{ tools|length }}{% endif %}|{{ tools }}";
  RenderChatTemplateOptions absent;
  RenderChatTemplateOptions empty;
  empty.tools = Json::array();
  EXPECT_EQ(render_chat_template(t, msgs(), absent), "T0|[]");
  EXPECT_EQ(render_chat_template(t, msgs(), empty), "T0|[]");
}

TEST(RenderChatTemplate, RenderToolsHaveFixedKeysInOrder) {
  RenderChatTemplateOptions o;
  o.tools = parse_json(R"([
    {"function": {"parameters": {"type": "object"}, "name": "f", "strict": true,
                  "description": "Café l'été <b>"}, "extra": 1},
    {"type": "function"},
    "not a map",
    {"type": "function", "function": {"name": null}}
  ])");
  EXPECT_EQ(render_chat_template("{{ tools|tojson }}", msgs(), o),
            R"([{"type": null, "function": {"name": "f", "description": "Café l\u0027été \u003cb\u003e", )"
            R"("parameters": {"type": "object"}}}, {"type": "function", "function": {"name": null, )"
            R"("description": "", "parameters": {}}}])");
}

// The entries are copied as they stand, members in their order, however
// deep they nest (the copy takes no stack).
TEST(RenderChatTemplate, RenderToolsCopyEntriesOfAnyDepth) {
  const Json schema = parse_json(R"({"type": "object", "properties": {"b": {"type": "array", "items": [{"z": 1,
    "a": [[], {}, [null, true, 1.5, -2, 18446744073709551615, 123456789012345678901234567890, "x"]]}]},
    "a": {"enum": [{"k": {"j": {}}}, []]}}, "required": ["b", "a"], "empty": {}})");
  Json tool = Json::object();
  tool["type"] = Json::array({schema, Json::object()});
  tool["function"] = Json{{"name", schema["properties"]}, {"description", schema["required"]}, {"parameters", schema}};
  const Json tools = build_render_tools(Json::array({tool}));
  EXPECT_EQ(dump_json(tools), dump_json(Json::array({Json{
                                  {"type", tool["type"]},
                                  {"function", Json{{"name", schema["properties"]},
                                                    {"description", schema["required"]},
                                                    {"parameters", schema}}}}})));
  // 100,000 deep in every entry.
  Json deep_function = Json::object();
  deep_function.get_ref<Json::object_t&>().reserve(3);  // (growing copies the members)
  deep_function["name"] = testing::nested_list(100000);
  deep_function["description"] = testing::nested_object(100000);
  deep_function["parameters"] = testing::nested_object(100000);
  Json deep_tool = Json::object();
  deep_tool.get_ref<Json::object_t&>().reserve(2);
  deep_tool["type"] = testing::nested_list(100000);
  deep_tool["function"] = std::move(deep_function);
  std::optional<Json> deep_tools = Json::array();  // (an optional made of a Json would copy it)
  deep_tools->push_back(std::move(deep_tool));
  const Json built = build_render_tools(deep_tools);
  const Json& given = (*deep_tools)[0];
  EXPECT_TRUE(json_equal(built[0]["type"], given["type"]));
  for (const char* entry : {"name", "description", "parameters"}) {
    EXPECT_TRUE(json_equal(built[0]["function"][entry], given["function"][entry])) << entry;
  }
}

TEST(RenderChatTemplate, VariablesAndImageMarkerDefaults) {
  const std::string t =
      "{{ messages[0].content }}|{{ add_generation_prompt }}|{{ bos_token }}|{{ eos_token }}|"
      "{{ image_pad }}|{{ vision_start }}|{{ vision_end }}|{{ enable_thinking }}";
  EXPECT_EQ(render_chat_template(t, msgs()),
            "hi|True|||<|image_pad|>|<|vision_start|>|<|vision_end|>|");
  RenderChatTemplateOptions o;
  o.add_generation_prompt = false;
  o.bos_token = "<s>";
  o.eos_token = "</s>";
  o.extra = parse_json(R"({"image_pad": "<IMG>", "enable_thinking": false})");
  const Json extra_before = o.extra;
  EXPECT_EQ(render_chat_template(t, msgs(), o),
            "hi|False|<s>|</s>|<IMG>|<|vision_start|>|<|vision_end|>|False");
  EXPECT_EQ(o.extra, extra_before);
}

TEST(RenderChatTemplate, TrailingNewlineDroppedAndSyntaxErrorsRaised) {
  EXPECT_EQ(render_chat_template("{{ messages|length }}\n", msgs()), "1");
  EXPECT_THROW(render_chat_template("{% for m in messages %}{% break %}{% endfor %}", msgs()),
               jinja::TemplateSyntaxError);
  EXPECT_THROW(render_chat_template("{% if messages %}{{ raise_exception('x') }}{% endif %}", msgs()),
               jinja::UndefinedError);
  EXPECT_EQ(render_chat_template("{% if not messages %}{{ raise_exception('x') }}{% endif %}ok", msgs()),
            "ok");
}

TEST(RenderChatTemplate, RefusesArgumentsOfTheWrongKind) {
  struct Case {
    const char* name;
    Json messages;
    RenderChatTemplateOptions options;
  };
  RenderChatTemplateOptions null_bos;
  null_bos.bos_token = nullptr;
  RenderChatTemplateOptions map_eos;
  map_eos.eos_token = Json{{"content", "</s>"}};
  RenderChatTemplateOptions tools_map;
  tools_map.tools = Json::object();
  RenderChatTemplateOptions fixed_name_in_extra;
  fixed_name_in_extra.extra = Json{{"messages", Json::array()}};
  const Case cases[] = {
      {.name = "messages not a list", .messages = Json::object(), .options = {}},
      {.name = "null bos_token", .messages = msgs(), .options = null_bos},
      {.name = "map eos_token", .messages = msgs(), .options = map_eos},
      {.name = "tools not a list", .messages = msgs(), .options = tools_map},
      {.name = "extra repeats a fixed name", .messages = msgs(), .options = fixed_name_in_extra},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The check comes before compiling: a broken template is never looked at.
    EXPECT_THROW(render_chat_template("{% broken", c.messages, c.options), TypeError);
  }
  // A tool whose "function" is not a map fails while the tools are built.
  RenderChatTemplateOptions function_text;
  function_text.tools = parse_json(R"([{"function": "f"}])");
  EXPECT_THROW(render_chat_template("{{ tools }}", msgs(), function_text), TypeError);
}

// Where a library caller may hand render_chat_template a value of any depth
// (the HTTP reader refuses nesting past 256).
enum class DeepPlace { kContent, kArguments, kParameters, kExtra };

// A conversation with a user message, an assistant's tool call and a tool,
// and an extra option "documents": the value at `place` is nested `depth`
// deep (content and documents lists, arguments and parameters objects), the
// others are small.
struct DeepConversation {
  Json messages;
  RenderChatTemplateOptions options;
};

// An object with room for `n` members: one that grows copies the members it
// holds, and Json's copy of a deep one recurses.
Json object_for(size_t n) {
  Json out = Json::object();
  out.get_ref<Json::object_t&>().reserve(n);
  return out;
}

DeepConversation deep_conversation(DeepPlace place, int depth) {
  auto deep_or = [&](DeepPlace at, Json deep_kind, Json small) {
    if (place != at) return small;
    return deep_kind.is_array() ? testing::nested_list(depth) : testing::nested_object(depth);
  };
  DeepConversation c;
  c.messages = Json::array();
  Json user = object_for(2);
  user["role"] = "user";
  user["content"] = deep_or(DeepPlace::kContent, Json::array(), "What is the weather?");
  c.messages.push_back(std::move(user));
  Json function = object_for(2);
  function["name"] = "get_weather";
  function["arguments"] = deep_or(DeepPlace::kArguments, Json::object(), Json{{"city", "Paris"}});
  Json call = object_for(3);
  call["id"] = "call_1";
  call["type"] = "function";
  call["function"] = std::move(function);
  Json assistant = object_for(3);
  assistant["role"] = "assistant";
  assistant["content"] = "";
  assistant["tool_calls"] = Json::array();
  assistant["tool_calls"].push_back(std::move(call));
  c.messages.push_back(std::move(assistant));
  c.messages.push_back(Json{{"role", "tool"}, {"tool_call_id", "call_1"}, {"content", "18 C"}});
  c.messages.push_back(Json{{"role", "user"}, {"content", "Thanks"}});
  Json tool_function = object_for(3);
  tool_function["name"] = "get_weather";
  tool_function["description"] = "The weather in a city.";
  tool_function["parameters"] = deep_or(DeepPlace::kParameters, Json::object(), Json{{"type", "object"}});
  Json tool = object_for(2);
  tool["type"] = "function";
  tool["function"] = std::move(tool_function);
  c.options.tools = Json::array();
  c.options.tools->push_back(std::move(tool));
  c.options.extra = object_for(1);
  c.options.extra["documents"] = deep_or(DeepPlace::kExtra, Json::array(), Json::array({"a document"}));
  return c;
}

// A value nested 100,000 deep in any place a caller hands over ends in the
// depth error where the template walks it, and renders where the template
// reads only its outer level or leaves it alone (the tools' copy of a
// parameter schema takes no stack). Plain build and sanitizers alike.
TEST(RenderChatTemplate, ValuesNested100000DeepEndInTheDepthErrorWhereWalked) {
  const struct {
    const char* name;
    DeepPlace place;
    const char* x;  // the deep value
    const char* w;  // a value of its kind holding it
  } places[] = {
      {"message content", DeepPlace::kContent, "messages[0].content", "[messages[0].content]"},
      {"tool-call arguments", DeepPlace::kArguments, "messages[1].tool_calls[0].function.arguments",
       "{'a': messages[1].tool_calls[0].function.arguments}"},
      {"tool parameters", DeepPlace::kParameters, "tools[0].function.parameters",
       "{'a': tools[0].function.parameters}"},
      {"extra variable", DeepPlace::kExtra, "documents", "[documents]"},
  };
  for (const auto& place : places) {
    SCOPED_TRACE(place.name);
    const DeepConversation conversation = deep_conversation(place.place, 100000);
    for (const auto& c : testing::kDeepValueCases) {
      const std::string source = testing::deep_value_source(c.source, place.x, place.w);
      SCOPED_TRACE(std::string(c.name) + ": " + source);
      try {
        const std::string out = render_chat_template(source, conversation.messages, conversation.options);
        if (c.expected == nullptr) {
          ADD_FAILURE() << "rendered " << out.substr(0, 60);
        } else {
          EXPECT_EQ(out, c.expected);
        }
      } catch (const jinja::TemplateRuntimeError& e) {
        EXPECT_EQ(c.expected, nullptr) << e.what();
        EXPECT_NE(std::string(e.what()).find("maximum recursion depth exceeded"), std::string::npos) << e.what();
      }
    }
  }
}

// Real chat templates given a value 100,000 deep: where one prints or
// serialises it, the depth error (Python's Jinja2 raises RecursionError
// there); where one adds it to a text, Jinja2's TypeError; where one reads
// only its outer level or never reads it, the text it renders when the value
// is 3 deep.
TEST(RenderChatTemplate, RealTemplatesGivenValuesNested100000Deep) {
  constexpr const char* kDepth = "maximum recursion depth exceeded";
  constexpr const char* kRenders = "";
  const struct {
    const char* name;
    const char* content;
    const char* arguments;
    const char* parameters;
    const char* documents;
  } templates[] = {
      // Adds the content to a text; tojson of the tools and of the arguments.
      {"Qwen-Qwen2.5-7B-Instruct", "can only concatenate str (not \"list\") to str", kDepth, kDepth, kRenders},
      // Trims the content (its text form); tojson(indent=4) of the tools.
      {"meta-llama-Llama-3.1-8B-Instruct", kDepth, kDepth, kDepth, kRenders},
      // Walks the content's items and the parameters' members by name.
      {"google-gemma-4-31B-it", kRenders, kDepth, kRenders, kRenders},
      // Prints the documents.
      {"ibm-granite-granite-4.0", kRenders, kDepth, kDepth, kDepth},
  };
  for (const auto& t : templates) {
    SCOPED_TRACE(t.name);
    std::ifstream in(stdfs::path(TAVLLM_LLAMA_CPP_DIR) / "models" / "templates" / (std::string(t.name) + ".jinja"));
    std::ostringstream source;
    source << in.rdbuf();
    ASSERT_FALSE(source.str().empty());
    const std::pair<DeepPlace, const char*> outcomes[] = {{DeepPlace::kContent, t.content},
                                                          {DeepPlace::kArguments, t.arguments},
                                                          {DeepPlace::kParameters, t.parameters},
                                                          {DeepPlace::kExtra, t.documents}};
    for (const auto& [place, expected] : outcomes) {
      SCOPED_TRACE(static_cast<int>(place));
      auto outcome = [&](int depth) {
        const DeepConversation c = deep_conversation(place, depth);
        try {
          return render_chat_template(source.str(), c.messages, c.options);
        } catch (const Error& e) {
          return std::string("error: ") + e.what();
        }
      };
      const std::string deep = outcome(100000);
      if (*expected == '\0') {
        EXPECT_EQ(deep, outcome(3));
      } else {
        EXPECT_NE(deep.find(std::string("error: ") + expected), std::string::npos) << deep;
      }
    }
  }
}

}  // namespace
}  // namespace tavllm::promptcraft
