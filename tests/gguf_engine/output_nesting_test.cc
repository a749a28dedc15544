// Answers nested as deep as a model may write them, read by llama.cpp's
// tool-call parser on four templates whose formats nest differently: a call
// comes back as a call up to the nesting our JSON reader takes, deeper ones
// (60,000 levels in one token, or hidden behind strings of closing brackets)
// come back as content, and the parse stays within a quarter of a request
// thread's stack.
#include "gguf_engine/llama_tool_calls.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"
#include "core/work_thread.h"
#include "gguf_engine/request_nesting.h"
#include "gguf_engine/runtime.h"
#include "support/temp_dir.h"
#include "support/test_gguf.h"

namespace tavllm::gguf {
namespace {

constexpr int kBound = kJsonMaxDepth;
constexpr int kDeep = 60'000;
// A quarter of the stack a request thread runs on.
constexpr std::size_t kQuarterOfRequestStack = kWorkThreadStackBytes / 4;

std::string repeat(const std::string& s, int times) {
  std::string out;
  out.reserve(s.size() * static_cast<std::size_t>(times));
  for (int i = 0; i < times; ++i) out += s;
  return out;
}

// `depth` levels of `open` around `leaf`, each closed by `close`.
std::string nest(const std::string& open, const std::string& close, int depth, const std::string& leaf) {
  return repeat(open, depth) + leaf + repeat(close, depth);
}

const std::string kMinimax = "]<]minimax[>[";  // MiniMax-M3's prefix of every tool tag

// A template and a model's answer in its format: a call of "deep" whose
// arguments ({"data": ...}) nest `depth` levels, as our JSON reader counts.
struct Format {
  const char* name;
  const char* chat_template;  // in the llama.cpp tree
  std::function<std::string(int depth)> answer;
  const char* arguments_at_3;  // the call's arguments at depth 3
};

const Format kFormats[] = {
    {.name = "Qwen2.5",  // JSON in <tool_call> blocks
     .chat_template = "models/templates/Qwen-Qwen2.5-7B-Instruct.jinja",
     .answer =
         [](int depth) {
           return "<tool_call>\n{\"name\": \"deep\", \"arguments\": {\"data\": " + nest("[", "]", depth - 1, "1") +
                  "}}\n</tool_call>";
         },
     .arguments_at_3 = R"({"data": [[1]]})"},
    {.name = "gemma-4",  // its own values: bare keys, three rules a level of objects
     .chat_template = "models/templates/google-gemma-4-31B-it.jinja",
     .answer =
         [](int depth) { return "<|tool_call>call:deep{data:" + nest("{a:", "}", depth - 1, "1") + "}<tool_call|>"; },
     .arguments_at_3 = R"({"data": {"a": {"a": 1}}})"},
    {.name = "Command-R+",  // a JSON list of calls in a code block
     .chat_template = "models/templates/CohereForAI-c4ai-command-r-plus-tool_use.jinja",
     .answer =
         [](int depth) {
           return "Action:\n```json\n[\n    {\n        \"tool_name\": \"deep\",\n        \"parameters\": {\"data\": " +
                  nest("{\"a\": ", "}", depth - 1, "1") + "}\n    }\n]\n```";
         },
     .arguments_at_3 = R"({"data": {"a": {"a": 1}}})"},
    {.name = "MiniMax-M3",  // XML arguments with JSON values
     .chat_template = "models/templates/MiniMax-M3.jinja",
     .answer =
         [](int depth) {
           return kMinimax + "<tool_call>\n" + kMinimax + "<invoke name=\"deep\">" + kMinimax + "<data>" +
                  nest("[", "]", depth - 1, "1") + kMinimax + "</data>" + kMinimax + "</invoke>\n" + kMinimax +
                  "</tool_call>";
         },
     .arguments_at_3 = R"({"data": [[1]]})"},
};

const char* const kWeatherParameters =
    R"({"type": "object", "properties": {"city": {"type": "string"}}, "required": ["city"]})";
const char* const kDeepParameters =
    R"({"type": "object", "properties": {"data": {"type": "object"}}, "required": ["data"]})";

Json tool_records() {
  return Json::array(
      {{{"type", "function"}, {"function", {{"name", "get_weather"}, {"parameters", parse_json(kWeatherParameters)}}}},
       {{"type", "function"}, {"function", {{"name", "deep"}, {"parameters", parse_json(kDeepParameters)}}}}});
}

std::string template_text(const Format& format) {
  std::ifstream in(std::filesystem::path(TAVLLM_LLAMA_CPP_DIR) / format.chat_template, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The parser's warnings quote the whole answer. This binary's own llama.cpp
// (the one its copy of the parser calls) logs nothing.
void silence_llama() {
  common_log_set_verbosity_thold(-1);
  llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
}

// The chat parameters llama.cpp makes of a request with the two tools.
common_chat_params chat_params(const Format& format, const std::string& deep_parameters = kDeepParameters) {
  silence_llama();
  common_chat_templates_ptr templates = common_chat_templates_init(nullptr, template_text(format));
  common_chat_templates_inputs inputs;
  common_chat_msg user;
  user.role = "user";
  user.content = "Hi";
  inputs.messages = {user};
  inputs.tools = {common_chat_tool{"get_weather", "Weather of a city", kWeatherParameters},
                  common_chat_tool{"deep", "Takes data", deep_parameters}};
  inputs.parallel_tool_calls = common_chat_templates_get_caps(templates.get())["supports_parallel_tool_calls"];
  return common_chat_templates_apply(templates.get(), inputs);
}

// Runs `f` on a thread of `stack_bytes` of stack: a parse that outgrew it
// would end the test binary.
void run_with_stack(std::size_t stack_bytes, const std::function<void()>& f) { WorkThread(f, stack_bytes).join(); }

TEST(OutputNesting, TheParserReadsCallsUpToTheBoundAndNoDeeper) {
  for (const Format& format : kFormats) {
    SCOPED_TRACE(format.name);
    const common_chat_params params = chat_params(format);
    const Json tools = tool_records();
    run_with_stack(kQuarterOfRequestStack, [&] {
      const std::optional<NativeToolCalls> three = native_tool_calls(format.answer(3), params, tools);
      ASSERT_TRUE(three.has_value());
      ASSERT_EQ(three->tool_calls.size(), 1u);
      EXPECT_EQ(three->tool_calls[0]["function"]["name"], "deep");
      EXPECT_TRUE(json_equal(parse_json(three->tool_calls[0]["function"]["arguments"].get<std::string>()),
                             parse_json(format.arguments_at_3)));

      const std::optional<NativeToolCalls> at_bound = native_tool_calls(format.answer(kBound), params, tools);
      ASSERT_TRUE(at_bound.has_value());
      ASSERT_EQ(at_bound->tool_calls.size(), 1u);
      EXPECT_TRUE(try_parse_json(at_bound->tool_calls[0]["function"]["arguments"].get<std::string>()).has_value());

      for (const int depth : {kBound + 1, kDeep}) {
        SCOPED_TRACE(depth);
        EXPECT_EQ(native_tool_calls(format.answer(depth), params, tools), std::nullopt);
      }
    });
  }
}

// Closing brackets inside strings are text to the parser: a count of the
// brackets would take 200 levels back at each string and let 60,000 through.
TEST(OutputNesting, StringsOfClosingBracketsDoNotHideTheNesting) {
  const struct {
    const Format& format;
    std::string answer;
  } cases[] = {
      {.format = kFormats[0],
       .answer = "<tool_call>\n{\"name\": \"deep\", \"arguments\": {\"data\": " +
                 repeat(std::string(200, '[') + "\"" + std::string(200, ']') + "\", ", 300) + "1" +
                 std::string(kDeep, ']') + "}}\n</tool_call>"},
      {.format = kFormats[1],
       .answer = "<|tool_call>call:deep{data:" +
                 repeat(std::string(200, '[') + "<|\"|>" + std::string(200, ']') + "<|\"|>,", 300) + "1" +
                 std::string(kDeep, ']') + "}<tool_call|>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format.name);
    const common_chat_params params = chat_params(c.format);
    run_with_stack(kQuarterOfRequestStack,
                   [&] { EXPECT_EQ(native_tool_calls(c.answer, params, tool_records()), std::nullopt); });
  }
}

// MiniMax-M3's arguments are XML unrolled from the tool's schema: they nest
// as deep as the schema (a level per list of lists), JSON values in them as
// deep as the bound. With the deepest schema a request may carry, the parse
// still stays within a quarter of a request thread's stack.
TEST(OutputNesting, MiniMaxArgumentsNestAsDeepAsTheirSchema) {
  const Format& minimax = kFormats[3];
  const int item_levels = kJsonMaxDepth - 3;  // under "data", under "properties", under the parameters
  Json data = {{"type", "array"}};
  for (int i = 0; i < item_levels; ++i) data = Json{{"type", "array"}, {"items", std::move(data)}};
  Json parameters = {{"type", "object"}, {"properties", {{"data", std::move(data)}}}, {"required", {"data"}}};
  std::vector<ChatCompletionTool> tools(1);
  tools[0].function.name = "deep";
  tools[0].function.parameters = std::move(parameters);
  EXPECT_NO_THROW(check_request_nesting({ChatMessage{.role = "user", .content = std::string("Hi")}}, tools,
                                        std::nullopt));

  const common_chat_params params = chat_params(minimax, dump_json(*tools[0].function.parameters));
  auto answer = [&](const std::string& value) {
    return kMinimax + "<tool_call>\n" + kMinimax + "<invoke name=\"deep\">" + kMinimax + "<data>" +
           nest(kMinimax + "<item>", kMinimax + "</item>", item_levels, value) + kMinimax + "</data>" + kMinimax +
           "</invoke>\n" + kMinimax + "</tool_call>";
  };
  run_with_stack(kQuarterOfRequestStack, [&] {
    const std::optional<NativeToolCalls> flat = native_tool_calls(answer("1"), params, tool_records());
    ASSERT_TRUE(flat.has_value());
    EXPECT_EQ(flat->tool_calls[0]["function"]["arguments"].get<std::string>(),
              "{\"data\":" + nest("[", "]", item_levels, "1") + "}");
    // Values past the items: deeper than our JSON reader takes in all.
    for (const int depth : {kBound, kDeep}) {
      SCOPED_TRACE(depth);
      EXPECT_EQ(native_tool_calls(answer(nest("[", "]", depth - 1, "1")), params, tool_records()), std::nullopt);
    }
  });
}

// The same answers from scripted models (each answer one token) through the
// runtime, which falls back to its own reading of tool-call blocks when
// llama.cpp's parser finds none: deep answers come back as their text.
class OutputNestingOnModels : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dir_ = new testing::TempDir("output_nesting"); }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static RuntimeResult ask(const Format& format, int depth, const std::string& answer) {
    const Json spec = {{"script", {{{"text", answer}}}}, {"end", "eos"}, {"chat_template", format.chat_template}};
    auto config = std::make_shared<ModelConfig>();
    config->model_path =
        testing::make_test_gguf(spec, dir_->path(), std::string(format.name) + "-" + std::to_string(depth)).string();
    config->context_size = 4096;
    config->threads = 1;
    config->temperature = 0.0;
    LlamaCppModelRuntime runtime(config);
    std::vector<ChatMessage> messages = {ChatMessage{.role = "user", .content = std::string("Hi")}};
    std::vector<ChatCompletionTool> tools(2);
    tools[0].function.name = "get_weather";
    tools[0].function.parameters = parse_json(kWeatherParameters);
    tools[1].function.name = "deep";
    tools[1].function.parameters = parse_json(kDeepParameters);
    return runtime.run(messages, std::nullopt, {.tools = tools});
  }

  static testing::TempDir* dir_;
};

testing::TempDir* OutputNestingOnModels::dir_ = nullptr;

// Every depth on Qwen2.5's template; a real call and the deepest answer on
// the others (the bound on each is read above, without a model).
TEST_F(OutputNestingOnModels, DeepAnswersComeBackAsContent) {
  const struct {
    const Format& format;
    std::vector<int> depths;
  } cases[] = {
      {.format = kFormats[0], .depths = {3, kBound, kBound + 1, kDeep}},
      {.format = kFormats[1], .depths = {3, kDeep}},
      {.format = kFormats[2], .depths = {3, kDeep}},
      {.format = kFormats[3], .depths = {3, kDeep}},
  };
  for (const auto& c : cases) {
    for (const int depth : c.depths) {
      SCOPED_TRACE(std::string(c.format.name) + " at " + std::to_string(depth));
      const std::string answer = c.format.answer(depth);
      const RuntimeResult result = ask(c.format, depth, answer);
      ASSERT_TRUE(result.tool_calls.has_value());
      if (depth <= kBound) {
        ASSERT_EQ(result.tool_calls->size(), 1u);
        EXPECT_EQ(result.tool_calls->front().function.name, "deep");
        EXPECT_EQ(result.finish_reason, "tool_calls");
        EXPECT_EQ(result.text, std::nullopt);
        if (depth == 3) {
          EXPECT_TRUE(json_equal(parse_json(result.tool_calls->front().function.arguments),
                                 parse_json(c.format.arguments_at_3)));
        }
      } else {
        EXPECT_TRUE(result.tool_calls->empty());
        EXPECT_EQ(result.finish_reason, "stop");
        EXPECT_EQ(result.text, answer);
      }
    }
  }
}

}  // namespace
}  // namespace tavllm::gguf
