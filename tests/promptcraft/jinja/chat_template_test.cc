// parse_tokenizer_config and render_chat_template: reading chat_format
// settings, the variables a template sees, and argument checks.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/errors.h"
#include "core/json.h"
#include "promptcraft/chat_template.h"
#include "promptcraft/jinja/errors.h"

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

}  // namespace
}  // namespace tavllm::promptcraft
