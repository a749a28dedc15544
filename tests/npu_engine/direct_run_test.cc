// direct_run over the fake SDK: prompts by mode and case, template
// variables, result assembly, failures and image intake.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>

#include "core/encoding.h"
#include "core/errors.h"
#include "core/heap_tally.h"
#include "core/log.h"
#include "npu_engine/runtime.h"
#include "promptcraft/jinja/budget.h"
#include "promptcraft/jinja/errors.h"
#include "runtime_fixture.h"
#include "support/fake_sdk/fake_sdk.h"
#include "tav_npu_bind/messages.h"

namespace tavllm::npu_engine {
namespace {

using tavllm::testing::FakeCall;
using tavllm::testing::FakePiece;
using tavllm::testing::FakeSdk;
using testing::model_config;
using Texts = std::vector<std::optional<std::string>>;

// A template that shows what it was given.
constexpr const char* kShowTemplate =
    "{% for m in messages %}[{{ m.role }}:{{ m.content }}]{% endfor %}"
    "{% if tools %}(tools {{ tools | length }}){% endif %}"
    "{% if enable_thinking is defined %}(think {{ enable_thinking }}){% endif %}"
    "{% if image_pad != '<|image_pad|>' %}(pad {{ image_pad }}){% endif %}{{ bos_token }}";

// Keeps only the lines of the "llm.orvo" logger at or above the given level; the trace default
// keeps all of them.
std::vector<std::string> orvo_lines(const log::Capture& capture,
                                    spdlog::level::level_enum at_least = spdlog::level::trace) {
  return capture.messages("llm.orvo", at_least);
}

ChatMessage msg(std::string role, std::string text) { return ChatMessage{.role = role, .content = text}; }

// One function tool with a required string "city"; passing it turns on tool handling for a
// request.
ChatCompletionTool weather_tool() {
  return ChatCompletionTool{.function = {.name = "get_weather",
                                         .description = "Weather of a city",
                                         .parameters = parse_json(R"({"type": "object", "properties": {"city":
                                             {"type": "string"}}, "required": ["city"]})")}};
}

// Gives each piece a rising id from 0 in the NORMAL state, then adds an empty closing piece with
// id -1 in the FINISH state. For example, {"Hi", " there"} becomes 3 pieces.
std::vector<FakePiece> answer(const std::vector<std::string>& pieces) {
  std::vector<FakePiece> out;
  int id = 0;
  for (const auto& p : pieces) out.push_back({p, id++, TAV_LLM_RUN_NORMAL});
  out.push_back({"", -1, TAV_LLM_RUN_FINISH});
  return out;
}

// Write callback for stbi_write_png_to_func: appends each chunk of encoded PNG bytes to the
// std::string passed as the context.
void append_bytes(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<size_t>(size));
}

// A w by h RGB image whose every channel byte is shade, encoded as PNG and then as base64 in a
// data URL; a 4 by 4 image has 48 pixel bytes. The shade lets a check read back the first
// normalised value.
std::string png_data_url(int w, int h, uint8_t shade) {
  std::string png;
  const std::vector<uint8_t> pixels(static_cast<size_t>(w * h * 3), shade);
  stbi_write_png_to_func(append_bytes, &png, w, h, 3, pixels.data(), w * 3);
  return "data:image/png;base64," + encoding::base64_encode(png);
}

// Image parts come before the text part, so a rendered content list ends with the text part, which
// is what the ends_with checks rely on.
ChatMessage image_message(const std::string& text, std::vector<std::string> urls) {
  std::vector<ContentItem> parts;
  for (const auto& url : urls) parts.push_back(MessagePart{.type = "image_url", .image_url = ImageUrl{url}});
  parts.push_back(MessagePart{.type = "text", .text = text});
  return ChatMessage{.role = "user", .content = parts};
}

class DirectRun : public ::testing::Test {
 protected:
  // Unless a case sets its own pieces, the fake answers "Hi there" in two pieces.
  void SetUp() override { fake.pieces = answer({"Hi", " there"}); }
  void use_template(const std::string& text) { config->chat_format = text; }
  // Built on first use, so a case can change the config before the runtime exists; after
  // rt.reset() the next call builds a fresh runtime.
  TavLlmModelRuntime& runtime() {
    if (!rt) rt = std::make_unique<TavLlmModelRuntime>(config);
    return *rt;
  }
  std::vector<FakeCall> calls_of(const char* function) const {
    std::vector<FakeCall> out;
    for (const auto& c : fake.calls()) {
      if (c.function == function) out.push_back(c);
    }
    return out;
  }
  // The first text argument of the latest run call, which is the prompt; a null text shows as
  // "<null>".
  std::string last_prompt() const { return calls_of("run").back().texts.at(0).value_or("<null>"); }
  // Leaves out init, template fetching and vision metadata, so the sequences compared are only the
  // calls one request makes.
  std::vector<std::string> names_after_init() const {
    std::vector<std::string> out;
    for (const auto& n : fake.call_names()) {
      if (n != "init" && n != "get_chat_template_jinja" && n != "get_vision_metadata") out.push_back(n);
    }
    return out;
  }

  FakeSdk fake;
  // The qwen model family with history retained is the default for every case.
  std::shared_ptr<ModelConfig> config = [] {
    auto c = model_config();
    c->model_type = "qwen";
    c->retain_history = true;
    return c;
  }();
  std::unique_ptr<TavLlmModelRuntime> rt;
};

// Without a chat_format the family's built-in format is used. The SDK first gets the all-empty
// template, then one whose three texts are the system text, the user prefix and prompt_postfix,
// and the run carries only the user text.
TEST_F(DirectRun, BuiltinNewChatThenContinuation) {
  config->prompt_postfix = "<post>";
  std::vector<ChatMessage> messages = {msg("system", "Be brief."), msg("user", "Hello?")};
  const auto r1 = runtime().direct_run(messages, std::nullopt, {.tools = std::vector{weather_tool()}});
  EXPECT_EQ(names_after_init(),
            (std::vector<std::string>{"reset", "set_chat_template", "set_chat_template", "run"}));
  const auto templates = calls_of("set_chat_template");
  EXPECT_EQ(templates[0].texts, (Texts{"", "", ""}));  // the NUL template
  ASSERT_TRUE(templates[1].texts[0]);
  EXPECT_TRUE(templates[1].texts[0]->starts_with("<|im_start|>system\nBe brief.\n")) << *templates[1].texts[0];
  EXPECT_TRUE(templates[1].texts[0]->ends_with("\n/no_think<|im_end|>\n"));
  EXPECT_EQ(templates[1].texts[1], "<|im_start|>user\n");  // the family prefix
  EXPECT_EQ(templates[1].texts[2], "<post>");
  EXPECT_EQ(last_prompt(), "Hello?");
  const auto run = calls_of("run").back();
  // The config's retain_history is passed to the SDK in the run config as 1.
  EXPECT_EQ(run.run_config->retain_history, 1);
  EXPECT_EQ(r1.text, "Hi there");
  // An answer without a tool call gives an empty list, not nullopt.
  EXPECT_EQ(r1.tool_calls, std::vector<ToolCall>{});

  // The client sends back the answer and one new message: only that is sent.
  fake.clear_calls();
  messages.push_back(msg("assistant", "Hi there"));
  messages.push_back(msg("user", "And?"));
  log::Capture capture(spdlog::level::debug);
  runtime().direct_run(messages, std::nullopt, {.tools = std::vector{weather_tool()}});
  // The continuation makes a single run call, with no reset or template change, and its prompt is
  // only the new user message.
  EXPECT_EQ(fake.call_names(), (std::vector<std::string>{"run"}));
  EXPECT_EQ(last_prompt(), "And?");
  // The tools request line is not logged for this continuation.
  for (const auto& m : orvo_lines(capture)) EXPECT_FALSE(m.starts_with("orvo tools request ")) << m;
}

// With a Jinja chat_format only the all-empty template is set and the whole prompt comes from the
// render.
TEST_F(DirectRun, JinjaNewChatThenContinuation) {
  use_template(kShowTemplate);
  config->system_prompt = "model system";
  std::vector<ChatMessage> messages = {msg("user", "Hello?")};
  log::Capture capture(spdlog::level::debug);
  runtime().direct_run(messages, std::nullopt, {.tools = std::vector{weather_tool()}, .user_agent = ""});
  EXPECT_EQ(names_after_init(), (std::vector<std::string>{"reset", "set_chat_template", "run"}));
  EXPECT_EQ(calls_of("set_chat_template")[0].texts, (Texts{"", "", ""}));
  // Neither the model's system prompt nor the tool instruction is rendered.
  EXPECT_EQ(last_prompt(), "[user:Hello?](tools 1)");
  std::string request_line;
  for (const auto& m : orvo_lines(capture)) {
    if (m.starts_with("orvo tools request ")) request_line = m;
  }
  // 19 is the length of "orvo tools request ", so what remains is the JSON object.
  const Json line = parse_json(request_line.substr(19));
  EXPECT_EQ(dump_json(Json{line["tool_choice"], line["tool_count"], line["tool_names"], line["message_count"]}),
            R"([null, 1, ["get_weather"], 1])");
  // "model system" alone is 12 bytes; a longer length shows the tool instruction was merged into
  // the system prompt, although neither part appears in the rendered messages.
  EXPECT_GT(line["system_prompt"].get<int64_t>(), 12);  // the merged text: model system + instruction
  EXPECT_TRUE(request_line.starts_with("orvo tools request {\"tool_choice\": null, \"tool_count\": 1, "));

  fake.clear_calls();
  messages.push_back(msg("assistant", "Hi there"));
  messages.push_back(msg("user", "More"));
  runtime().direct_run(messages, std::nullopt, {.tools = std::vector{weather_tool()}});
  EXPECT_EQ(fake.call_names(), (std::vector<std::string>{"run"}));
  // Only the delta is rendered, and tools are not passed to the template, so "(tools 1)" is
  // absent.
  EXPECT_EQ(last_prompt(), "[user:More]");  // the delta, without tools
}

// Request template variables reach the template, and booleans print as True and False. They do not
// carry over to the next call, they override the config's variables, and the caller's Json is left
// unchanged.
TEST_F(DirectRun, TemplateVariables) {
  use_template(kShowTemplate);
  // With retention off every call renders the whole one-message list.
  config->retain_history = false;
  std::vector<ChatMessage> messages = {msg("user", "x")};
  runtime().direct_run(messages, std::nullopt,
                       {.template_kwargs = parse_json(R"({"enable_thinking": true, "image_pad": "<P>"})")});
  EXPECT_EQ(last_prompt(), "[user:x](think True)(pad <P>)");
  runtime().direct_run(messages, std::nullopt);  // nothing left over from the earlier call
  EXPECT_EQ(last_prompt(), "[user:x]");
  config->template_kwargs = parse_json(R"({"enable_thinking": false})");
  const Json request = parse_json(R"({"enable_thinking": true})");
  runtime().direct_run(messages, std::nullopt, {.template_kwargs = request});
  EXPECT_EQ(last_prompt(), "[user:x](think False)");
  EXPECT_EQ(request, parse_json(R"({"enable_thinking": true})"));
  // A null in place of an object is refused with TypeError.
  EXPECT_THROW(runtime().direct_run(messages, std::nullopt, {.template_kwargs = Json(nullptr)}), TypeError);
  // Names the renderer sets itself cannot come from the request; even an empty list under any of
  // them is refused.
  for (const char* name : {"messages", "add_generation_prompt", "bos_token", "eos_token", "tools"}) {
    SCOPED_TRACE(name);
    Json vars = Json::object();
    vars[name] = Json::array();
    EXPECT_THROW(runtime().direct_run(messages, std::nullopt, {.template_kwargs = vars}), TypeError);
  }
}

// On a continuation the request's tools are not rendered, but a "tools" template variable, which a
// new chat refuses, is passed as the tools argument, so the delta shows "(tools 1)".
TEST_F(DirectRun, ToolsVariableOnAContinuationBecomesTheToolsArgument) {
  use_template(kShowTemplate);
  std::vector<ChatMessage> messages = {msg("user", "x")};
  runtime().direct_run(messages, std::nullopt);
  messages.push_back(msg("assistant", "Hi there"));
  messages.push_back(msg("user", "y"));
  runtime().direct_run(messages, std::nullopt, {.template_kwargs = parse_json(R"({"tools": [{"function": {"name": "t"}}]})")});
  EXPECT_EQ(last_prompt(), "[user:y](tools 1)");
}

// chat_format may be a tokenizer configuration in JSON. bos_token and eos_token may be strings or
// objects with "content"; a null or absent token renders as empty.
TEST_F(DirectRun, TokensFromTheTokenizerConfiguration) {
  const struct {
    const char* config;
    const char* shown;
  } cases[] = {
      {R"({"chat_template": "{{ bos_token }}|{{ eos_token }}", "bos_token": "<s>", "eos_token": "</s>"})", "<s>|</s>"},
      {R"({"chat_template": "{{ bos_token }}|{{ eos_token }}", "bos_token": {"content": "<B>"}, "eos_token": null})",
       "<B>|"},
      {R"({"chat_template": "{{ bos_token }}|{{ eos_token }}"})", "|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    config->chat_format = c.config;
    // A fresh runtime for each case, so each one runs with its own format.
    rt.reset();
    std::vector<ChatMessage> messages = {msg("user", "x")};
    runtime().direct_run(messages, std::nullopt);
    EXPECT_EQ(last_prompt(), c.shown);
  }
}

// Reads the real template from the llama.cpp tree. It adds its own default system turn when the
// request has none.
TEST_F(DirectRun, RealQwenTemplate) {
  std::ifstream in(std::string(TAVLLM_LLAMA_CPP_DIR) + "/models/templates/Qwen-Qwen2.5-7B-Instruct.jinja");
  std::stringstream text;
  text << in.rdbuf();
  ASSERT_FALSE(text.str().empty());
  // dump_json makes the template text a JSON string, escaping its quotes and newlines.
  config->chat_format = R"({"chat_template": )" + dump_json(Json(text.str())) + "}";
  std::vector<ChatMessage> messages = {msg("user", "Hello?")};
  runtime().direct_run(messages, std::nullopt);
  EXPECT_EQ(last_prompt(),
            "<|im_start|>system\nYou are Qwen, created by Alibaba Cloud. You are a helpful assistant.<|im_end|>\n"
            "<|im_start|>user\nHello?<|im_end|>\n<|im_start|>assistant\n");
}

// A rendered prompt is held against the model's context (context_size 64:
// at most 64 * 32 = 2,048 bytes) before the SDK is handed it: one that fits
// runs as before; one past it, whether the message is long or the template
// prints it over and over, is refused naming the context, and the SDK never
// runs it.
TEST_F(DirectRun, APromptPastTheContextIsRefusedBeforeTheSdk) {
  // 64 tokens at 32 bytes each allow 2,048 bytes. A 2,048-byte message fits and 2,049 does not. A
  // 100-byte message printed 40 times renders 4,000 bytes and is refused, so it is the rendered
  // size that counts.
  config->context_size = 64;
  struct Case {
    const char* name;
    const char* copies;  // how many times the template prints the message
    size_t message_bytes;
    bool runs;
  };
  for (const Case& c : {Case{.name = "just fitting", .copies = "1", .message_bytes = 2048, .runs = true},
                        Case{.name = "one byte past", .copies = "1", .message_bytes = 2049, .runs = false},
                        Case{.name = "printed 40 times", .copies = "40", .message_bytes = 100, .runs = false}}) {
    SCOPED_TRACE(c.name);
    // The loop count is spliced into the template as range(copies).
    use_template(std::string("{% for i in range(") + c.copies + ") %}{{ messages[0].content }}{% endfor %}");
    rt.reset();
    fake.clear_calls();
    std::vector<ChatMessage> messages = {msg("user", std::string(c.message_bytes, 'w'))};
    if (c.runs) {
      EXPECT_EQ(runtime().direct_run(messages, std::nullopt).text, "Hi there");
      EXPECT_EQ(last_prompt(), std::string(c.message_bytes, 'w'));
      continue;
    }
    try {
      runtime().direct_run(messages, std::nullopt);
      ADD_FAILURE() << "no refusal";
    } catch (const ContextLengthError& e) {
      EXPECT_THAT(e.what(), ::testing::MatchesRegex("The prompt has [0-9]+ bytes, more than 32 bytes for each of "
                                                    "the 64 tokens of the model's context"));
    }
    // The refusal comes before any run call reaches the SDK.
    EXPECT_TRUE(calls_of("run").empty());
  }
}

// The memory backstop stands around the render of the model's template: a
// template whose render holds more than it (here lowered to 2 MiB; by
// default four times the byte budget and 64 MiB) ends named, before the SDK
// runs, and the next request is served. (This program counts its
// allocations, as the server does.)
TEST_F(DirectRun, TheMemoryBackstopEndsTheTemplatesRender) {
  // The memory cap only works when allocations are counted.
  ASSERT_TRUE(heap::Tally::counting());
  // A list of 300,000 items: 14 MB, within the byte budget.
  use_template(
      "{% set l = [] %}{% for j in range(300) %}{% for i in range(1000) %}{% set _ = l.append(i) %}{% endfor %}"
      "{% endfor %}{{ l|length }}");
  std::vector<ChatMessage> messages = {msg("user", "x")};
  // Lowers this thread's render memory cap to 2 << 20 = 2,097,152 bytes, the figure in the error.
  jinja::RenderBudget::limit_thread(0, 0, int64_t{2} << 20);
  std::string error;
  try {
    runtime().direct_run(messages, std::nullopt);
  } catch (const jinja::TemplateRuntimeError& e) {
    error = e.what();
  }
  // Lifts the lowered cap, so the next request renders the full list.
  jinja::RenderBudget::limit_thread(0, 0);
  EXPECT_EQ(error, "template rendering exceeded its limit of 2097152 bytes of memory (line 1)");
  EXPECT_TRUE(calls_of("run").empty());
  runtime().direct_run(messages, std::nullopt);
  // 300 times 1000 appends give a length of 300000.
  EXPECT_EQ(last_prompt(), "300000");
}

// One run's fake pieces and options, with the text, count, finish reason, tool call count and
// stored assistant turn they should produce.
struct ResultCase {
  const char* name;
  std::vector<FakePiece> pieces;
  std::vector<std::string> stop{};
  std::optional<int64_t> max_tokens{};
  bool tools = false;
  std::optional<std::string> text;
  int64_t count;
  std::string finish_reason;
  size_t tool_calls = 0;
  // The stored assistant turn.
  std::optional<std::string> stored_content;
  std::optional<std::string> stored_reasoning{};
};

TEST_F(DirectRun, ResultAssembly) {
  const std::string call = R"(<tool_call>{"name": "get_weather", "arguments": {"city": "Oslo"}}</tool_call>)";
  std::string many_think_openings;
  // 28,571 copies of the 7-byte tag come to 199,997 bytes.
  for (int i = 0; i < 28571; ++i) many_think_openings += "<think>";
  // The callback's text stops before "STOP" and counts 2 pieces. When nothing was emitted, the SDK
  // text is cut at the first listed stop text, so "A" gives "x B y " and trimming gives "x B y". A
  // count above max_tokens is held to it. With tools, a lone call block leaves null text and
  // finish reason "tool_calls"; without tools the block is only removed.
  const std::vector<ResultCase> cases = {
      {.name = "the callback's text and count win",
       .pieces = answer({"ab", "cSTOP", "more"}),
       .stop = {"STOP"},
       .text = "abc",
       .count = 2,
       .finish_reason = "stop",
       .stored_content = "abc"},
      {.name = "nothing emitted: the first listed stop text cuts the SDK text",
       .pieces = {{"", 1}, {"x B y A z", 2, TAV_LLM_RUN_FINISH}},
       .stop = {"A", "B"},
       .text = "x B y",  // cleaned: trimmed
       .count = 2,
       .finish_reason = "stop",
       .stored_content = "x B y"},
      {.name = "nothing emitted, no stop texts: the SDK's text and count",
       .pieces = {{"", 1}, {"raw", 2, TAV_LLM_RUN_FINISH}},
       .text = "raw",
       .count = 2,
       .finish_reason = "stop",
       .stored_content = "raw"},
      {.name = "a count above the limit is held",
       .pieces = {{"", 1}, {"", 2}, {"", 3}, {"abc", 4, TAV_LLM_RUN_FINISH}},
       .max_tokens = 3,
       .text = "abc",
       .count = 3,
       .finish_reason = "length",
       .stored_content = "abc"},
      {.name = "a count equal to the limit is left alone",
       .pieces = answer({"a", "b"}),
       .max_tokens = 2,
       .text = "ab",
       .count = 2,
       .finish_reason = "length",  // the callback reached the limit
       .stored_content = "ab"},
      {.name = "one tool call and no other text",
       .pieces = answer({call}),
       .tools = true,
       .text = std::nullopt,
       .count = 1,
       .finish_reason = "tool_calls",
       .tool_calls = 1,
       .stored_content = std::nullopt},
      {.name = "tools requested, plain answer",
       .pieces = answer({"Sunny."}),
       .tools = true,
       .text = "Sunny.",
       .count = 1,
       .finish_reason = "stop",
       .stored_content = "Sunny."},
      {.name = "no tools requested: a block is only cleaned away",
       .pieces = answer({"Sure. ", call}),
       .text = "Sure.",
       .count = 2,
       .finish_reason = "stop",
       .stored_content = "Sure."},
      {.name = "a closed think block is stored as reasoning",
       .pieces = answer({"<think>hmm</think>", "Yes."}),
       .text = "Yes.",
       .count = 2,
       .finish_reason = "stop",
       .stored_content = "Yes.",
       .stored_reasoning = "hmm"},
      {.name = "an unclosed think block gives no reasoning",
       .pieces = answer({"Yes.", "<think>hmm"}),
       .text = "Yes.",
       .count = 2,
       .finish_reason = "stop",
       .stored_content = "Yes."},
      // 200 KB of opening tags without a close: the cleanup scans them once.
      {.name = "many unclosed think openings go with what follows them",
       .pieces = answer({"Yes.", many_think_openings}),
       .tools = true,
       .text = "Yes.",
       .count = 2,
       .finish_reason = "stop",
       .stored_content = "Yes."},
      {.name = "an answer cleaned to nothing: returned empty, stored null",
       .pieces = answer({"<think>only</think>"}),
       .text = "",
       .count = 1,
       .finish_reason = "stop",
       .stored_content = std::nullopt,
       .stored_reasoning = "only"},
  };
  // Each case is a one-message new chat, so the stored list holds exactly the question and the
  // answer.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.pieces = c.pieces;
    std::vector<ChatMessage> messages = {msg("user", "q")};
    DirectRunOptions options{.max_tokens = c.max_tokens};
    // The stop option is set only when a case lists stop texts, so the other cases pass none.
    if (!c.stop.empty()) options.stop = c.stop;
    if (c.tools) options.tools = std::vector{weather_tool()};
    const auto r = runtime().direct_run(messages, std::nullopt, options);
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(r.token_count, c.count);
    EXPECT_EQ(r.finish_reason, c.finish_reason);
    // The runtime keeps the last finish reason readable after the call returns.
    EXPECT_EQ(runtime().finish_reason(), c.finish_reason);
    ASSERT_TRUE(r.tool_calls);
    EXPECT_EQ(r.tool_calls->size(), c.tool_calls);
    const auto stored = runtime()._previous_messages.load();
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 2u);
    const ChatMessage& turn = stored->back();
    EXPECT_EQ(turn.role, "assistant");
    if (c.stored_content) {
      EXPECT_EQ(turn.content, Content(*c.stored_content));
    } else {
      // Null stored content is held as std::monostate.
      EXPECT_TRUE(std::holds_alternative<std::monostate>(turn.content));
    }
    EXPECT_EQ(turn.reasoning_content, c.stored_reasoning);
    EXPECT_EQ(turn.tool_calls.has_value(), c.tool_calls > 0);
    if (c.tool_calls > 0) {
      // The stored call carries the returned id, and its arguments are re-serialised as a JSON
      // string with ": " spacing.
      EXPECT_EQ((*turn.tool_calls)[0]["id"], r.tool_calls->at(0).id);
      EXPECT_EQ((*turn.tool_calls)[0]["function"]["arguments"], "{\"city\": \"Oslo\"}");
    }
  }
}

// A single-turn continuation leaves the stored pointer itself in place. A single-turn new chat
// resets the SDK context and so drops the list.
TEST_F(DirectRun, SingleTurnAndHistorySettings) {
  std::vector<ChatMessage> messages = {msg("user", "q")};
  runtime().direct_run(messages, std::nullopt);
  const auto stored = runtime()._previous_messages.load();
  ASSERT_TRUE(stored);
  // A single-turn continuation keeps the stored list.
  auto longer = messages;
  longer.push_back(msg("assistant", "Hi there"));
  longer.push_back(msg("user", "more"));
  runtime().direct_run(longer, std::nullopt, {.single_turn = true});
  EXPECT_EQ(runtime()._previous_messages.load(), stored);
  // A single-turn new chat resets the SDK context, so the list goes.
  runtime().direct_run(messages, std::nullopt, {.single_turn = true});
  EXPECT_EQ(runtime()._previous_messages.load(), nullptr);

  // With retention off a run ends with a reset; with it on, the run is the last call.
  config->retain_history = false;
  fake.clear_calls();
  runtime().direct_run(messages, std::nullopt);
  EXPECT_EQ(fake.call_names().back(), "reset");  // the final clause
  fake.clear_calls();
  config->retain_history = true;
  runtime().direct_run(messages, std::nullopt);
  EXPECT_EQ(fake.call_names().back(), "run");
}

// direct_run rewrites the caller's messages in place, so the tool result read back afterwards
// shows whether the agent client's hook ran.
TEST_F(DirectRun, HooksAndTheirSwitch) {
  // An agent client's read_file result is rewritten into JSON unless hooks are off.
  const auto conversation = [] {
    ChatMessage call{.role = "assistant"};
    call.tool_calls = parse_json(
        R"([{"id": "c1", "type": "function", "function": {"name": "read_file", "arguments": "{}"}}])");
    return std::vector<ChatMessage>{msg("user", "read it"), call,
                                    ChatMessage{.role = "tool", .content = std::string("hello"), .tool_call_id = "c1"}};
  };
  config->model_type = "qwen";
  auto hooked = conversation();
  runtime().direct_run(hooked, std::nullopt, {.user_agent = "Tinkerjay/1.0"});
  auto plain = conversation();
  runtime().direct_run(plain, std::nullopt, {.user_agent = "Tinkerjay/1.0", .tool_hooks_enabled = false});
  EXPECT_EQ(std::get<std::string>(plain[2].content), "hello");
  EXPECT_NE(std::get<std::string>(hooked[2].content), "hello");
}

// The tool_choice check fails before the lock and before even init reaches the SDK.
TEST_F(DirectRun, Failures) {
  // A bad tool choice fails before the lock and before any SDK call.
  std::vector<ChatMessage> messages = {msg("user", "q")};
  EXPECT_THROW(runtime().direct_run(messages, std::nullopt, {.tool_choice = Json(3)}), TypeError);
  EXPECT_TRUE(fake.calls().empty());

  // A 400 after the new chat's reset: no final clause.
  config->retain_history = false;
  StreamQueue queue;
  // Whitespace-only user text is refused with a 400 after the reset and template calls but before
  // run. No final reset follows, and the lock is released.
  std::vector<ChatMessage> empty_text = {msg("user", "   ")};
  try {
    runtime().direct_run(empty_text, std::nullopt, {.stream_queue = &queue});
    ADD_FAILURE() << "no failure";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.status(), 400);
  }
  EXPECT_EQ(names_after_init(), (std::vector<std::string>{"reset", "set_chat_template"}));
  EXPECT_TRUE(runtime().lock.try_lock());
  runtime().lock.unlock();

  // A strict tool-call failure during result assembly: the clause runs.
  fake.clear_calls();
  // An unknown tool name with exception set makes result assembly throw ValueError. The queue is
  // detached, the final reset runs and the stored list, primed just before, is cleared.
  fake.pieces = answer({"<tool_call>{\"name\": \"unknown_tool\", \"arguments\": {}}</tool_call>"});
  runtime()._previous_messages.store({msg("user", "older")});
  EXPECT_THROW(runtime().direct_run(messages, std::nullopt,
                                    {.stream_queue = &queue, .tools = std::vector{weather_tool()}, .exception = true}),
               ValueError);
  EXPECT_EQ(runtime().queue, nullptr);
  EXPECT_EQ(fake.call_names().back(), "reset");
  EXPECT_EQ(runtime()._previous_messages.load(), nullptr);
}

// When init leaves no context the reset fails with the not-initialised message, and the next
// request initialises again.
TEST_F(DirectRun, InitWithoutContextFailsAtTheReset) {
  fake.init_leaves_no_handle = true;
  std::vector<ChatMessage> messages = {msg("user", "q")};
  try {
    runtime().direct_run(messages, std::nullopt);
    ADD_FAILURE() << "no failure";
  } catch (const RuntimeStateError& e) {
    EXPECT_STREQ(e.what(), npu_bind::messages::kNotInitialized);
  }
  fake.init_leaves_no_handle = false;
  const auto r = runtime().direct_run(messages, std::nullopt);  // the next request initialises again
  EXPECT_EQ(r.text, "Hi there");
}

TEST_F(DirectRun, UserInterruptDuringTheRunRunsTheClause) {
  config->retain_history = false;
  std::vector<ChatMessage> messages = {msg("user", "q")};
  runtime().direct_run(messages, std::nullopt);
  // Calling the client's signal handler makes the next run end with UserInterrupt; the queue is
  // still detached and the final reset still runs.
  runtime().client->_signal_handler();
  fake.clear_calls();
  StreamQueue queue;
  EXPECT_THROW(runtime().direct_run(messages, std::nullopt, {.stream_queue = &queue}), UserInterrupt);
  EXPECT_EQ(runtime().queue, nullptr);
  EXPECT_EQ(fake.call_names().back(), "reset");
}

class DirectRunImages : public DirectRun {
 protected:
  void SetUp() override {
    DirectRun::SetUp();
    config->mmproj_path = "/models/mmproj.bin";
    // The fake reports a projector with 28 by 28 images and a mean and deviation of 0.5. A channel
    // byte p therefore maps to (p / 255 - 0.5) / 0.5, so 0 gives -1 and 255 gives 1.
    TAV_VisionMetadataInfo info{};
    std::strncpy(info.projector_type, "qwen2vl_merger", sizeof info.projector_type);
    info.has_metadata = 1;
    info.image_fmt = 1;
    info.patch_size = 14;
    info.spatial_merge_size = 2;
    info.image_size = 28;
    info.model_width = 28;
    info.model_height = 28;
    info.image_mean[0] = info.image_mean[1] = info.image_mean[2] = 0.5f;
    info.image_std[0] = info.image_std[1] = info.image_std[2] = 0.5f;
    fake.vision_metadata = info;
    // "<IMG>" differs from the template's default pad, so the template prints it as "(pad <IMG>)".
    config->image_pad = "<IMG>";
    use_template(kShowTemplate);
  }
  const FakeCall last_run() const { return calls_of("run").back(); }
};

TEST_F(DirectRunImages, PreprocessedImagesAndMarkers) {
  std::vector<ChatMessage> messages = {
      image_message("look", {png_data_url(4, 4, 10), png_data_url(8, 4, 200), png_data_url(2, 2, 90)})};
  log::Capture capture(spdlog::level::debug);
  runtime().direct_run(messages, std::nullopt);
  const auto run = last_run();
  ASSERT_EQ(run.input->input_type, TAV_LLM_INPUT_MULTIMODAL);
  // Shade 10 gives (0.0392 - 0.5) / 0.5, about -0.922, from the first image's first value.
  EXPECT_FLOAT_EQ(*run.image_first, (10 / 255.0f - 0.5f) / 0.5f);  // the first image only
  // The 4 by 4, 8 by 4 and 2 by 2 inputs are all resized to the model's 28 by 28.
  EXPECT_EQ(run.input->multimodal_input.image_width, 28);
  EXPECT_EQ(run.input->multimodal_input.image_height, 28);
  ASSERT_TRUE(run.texts[0]);
  EXPECT_TRUE(run.texts[0]->ends_with("'text': 'look'}]](pad <IMG>)")) << *run.texts[0];
  // After the prompt come the vision start and end markers and the pad text.
  EXPECT_EQ(Texts(run.texts.begin() + 1, run.texts.end()), (Texts{"<|vision_start|>", "<|vision_end|>", "<IMG>"}));
  const auto lines = orvo_lines(capture);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Using projector: qwen2vl_merger (image_size=28, patch_size=14)"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Preprocessed 3 images for VLM"), lines.end());
}

TEST_F(DirectRunImages, ProjectorTypeSources) {
  // The SDK's type wins over the model's; without either, a warning.
  config->metadata = parse_json(R"({"projector_type": "no_such_projector"})");
  std::vector<ChatMessage> messages = {image_message("a", {png_data_url(4, 4, 1)})};
  runtime().direct_run(messages, std::nullopt);
  EXPECT_EQ(last_run().input->input_type, TAV_LLM_INPUT_MULTIMODAL);

  fake.vision_metadata = TAV_VisionMetadataInfo{};  // no metadata reported
  config->metadata = Json::object();
  // A fresh runtime, so the empty metadata is what the new runtime sees.
  rt.reset();
  log::Capture capture(spdlog::level::warn);
  runtime().direct_run(messages, std::nullopt);
  EXPECT_EQ(last_run().input->input_type, TAV_LLM_INPUT_PROMPT);
  // Without preprocessed images no pad is set, so the prompt does not end with the pad marker.
  EXPECT_FALSE(last_prompt().ends_with(")")) << last_prompt();  // no markers without preprocessed images
  const auto lines = orvo_lines(capture);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "No projector_type found in vision_metadata or model.json; cannot preprocess images"),
            lines.end());

  // The model's type when the SDK names none; an unknown one propagates.
  config->metadata = parse_json(R"({"projector_type": "no_such_projector"})");
  // With no SDK type the model's type is used, and an unknown one fails the request with
  // ValueError.
  EXPECT_THROW(runtime().direct_run(messages, std::nullopt), ValueError);
  config->metadata = parse_json(R"({"projector_type": "internvl"})");
  runtime().direct_run(messages, std::nullopt);
  EXPECT_EQ(last_run().input->input_type, TAV_LLM_INPUT_MULTIMODAL);
}

TEST_F(DirectRunImages, ImagesThatCannotBeUsed) {
  std::vector<ChatMessage> messages = {image_message("a", {png_data_url(4, 4, 1)})};
  // No projector file: one warning, text only.
  config->mmproj_path = "";
  {
    log::Capture capture(spdlog::level::warn);
    runtime().direct_run(messages, std::nullopt);
    EXPECT_EQ(orvo_lines(capture, spdlog::level::warn),
              (std::vector<std::string>{"Images in request but no mmproj_path configured; ignoring images"}));
    EXPECT_EQ(last_run().input->input_type, TAV_LLM_INPUT_PROMPT);
  }
  // A projector file set after the binding was initialised without one (the
  // path is not part of the signature): dropped without a line.
  config->mmproj_path = "/models/mmproj.bin";
  // The client was initialised without a projector. Setting the path later does not initialise it
  // again, so the images are dropped without a warning.
  ASSERT_FALSE(runtime().client->mmproj_model());
  log::Capture capture(spdlog::level::warn);
  runtime().direct_run(messages, std::nullopt);
  EXPECT_TRUE(orvo_lines(capture, spdlog::level::warn).empty());
  EXPECT_EQ(last_run().input->input_type, TAV_LLM_INPUT_PROMPT);
}

// Images a model will ignore are not fetched: a server that never answers
// would otherwise hold the generation for the fetch's whole time-out.
TEST_F(DirectRunImages, ImagesAModelIgnoresAreNotFetched) {
  // A non-blocking loopback listener on a port the kernel picks, since the zeroed address asks for
  // port 0.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  // getsockname reads back the chosen port for the URL.
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/cat.png";
  std::vector<ChatMessage> messages = {image_message("a", {url})};

  config->mmproj_path = "";
  {
    log::Capture capture(spdlog::level::warn);
    runtime().direct_run(messages, std::nullopt);
    EXPECT_EQ(orvo_lines(capture, spdlog::level::warn),
              (std::vector<std::string>{"Images in request but no mmproj_path configured; ignoring images"}));
  }
  config->mmproj_path = "/models/mmproj.bin";
  ASSERT_FALSE(runtime().client->mmproj_model());
  runtime().direct_run(messages, std::nullopt);
  EXPECT_EQ(last_run().input->input_type, TAV_LLM_INPUT_PROMPT);

  // A non-blocking accept fails at once when no connection is pending, so a negative result means
  // no fetch reached the listener.
  EXPECT_LT(::accept(listener, nullptr, nullptr), 0) << "an image was fetched";
  ::close(listener);
}

// A continuation still preprocesses the stored first turn's image along with the new one, 2 in
// all, while the prompt renders only the delta.
TEST_F(DirectRunImages, EarlierImageOfAContinuationComesFirst) {
  std::vector<ChatMessage> messages = {image_message("first", {png_data_url(4, 4, 0)})};
  runtime().direct_run(messages, std::nullopt);
  messages.push_back(msg("assistant", "Hi there"));
  messages.push_back(image_message("second", {png_data_url(4, 4, 255)}));
  log::Capture capture(spdlog::level::debug);
  runtime().direct_run(messages, std::nullopt);
  const auto lines = orvo_lines(capture);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Preprocessed 2 images for VLM"), lines.end());
  EXPECT_TRUE(last_prompt().ends_with("'text': 'second'}]](pad <IMG>)")) << last_prompt();
  // Shade 0 maps to -1, which shows the first turn's image comes first.
  EXPECT_FLOAT_EQ(*last_run().image_first, -1.0f);  // the black image of the first turn
  // A request's own image_pad stays.
  runtime().direct_run(messages, std::nullopt, {.template_kwargs = parse_json(R"({"image_pad": "<mine>"})")});
  EXPECT_TRUE(last_prompt().ends_with("(pad <mine>)")) << last_prompt();
}

}  // namespace
}  // namespace tavllm::npu_engine
