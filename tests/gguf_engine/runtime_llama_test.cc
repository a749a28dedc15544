// LlamaCppModelRuntime end to end on llama.cpp, over the scripted GGUFs
// generated at build time.
#include <atomic>
#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/json.h"
#include "core/regex.h"
#include "core/stream.h"
#include "gguf_engine/runtime.h"

namespace tavllm::gguf {
namespace {

using ::testing::HasSubstr;

// Builds a config for a scripted GGUF by name from the test models folder: a 1024-token context,
// one thread and zero temperature, so each run of a model meets the exact texts and counts the
// cases below expect.
std::shared_ptr<ModelConfig> config_for(const std::string& model) {
  auto config = std::make_shared<ModelConfig>();
  config->model_path = std::string(TAVLLM_TEST_MODELS_DIR) + "/" + model + ".gguf";
  config->context_size = 1024;
  config->threads = 1;
  config->temperature = 0.0;
  return config;
}

// The one user message that every ask sends.
std::vector<ChatMessage> hi() { return {ChatMessage{.role = "user", .content = std::string("Hi")}}; }

// The second argument of run is always left empty here; the tool tests pass their tools through
// the options instead.
RuntimeResult ask(LlamaCppModelRuntime& runtime, const RunOptions& options = {}) {
  std::vector<ChatMessage> messages = hi();
  return runtime.run(messages, std::nullopt, options);
}

// One tool, get_weather, taking a city string; the tool_call model's script calls it with the city
// Zürich.
std::vector<ChatCompletionTool> weather_tools() {
  ChatCompletionTool tool;
  tool.function.name = "get_weather";
  tool.function.description = "Weather of a city";
  tool.function.parameters = parse_json(R"({"type": "object", "properties": {"city": {"type": "string"}}})");
  return {tool};
}

// All three cases share one runtime, so its model is loaded once and reused across requests.
TEST(LlamaCppRuntimeOnLlama, AnswersFollowTheScript) {
  auto config = config_for("hello");
  config->stop = {"</never>"};
  LlamaCppModelRuntime runtime(config);
  // The whole answer is 3 tokens, yet a limit of 2 stops mid-word, so tokens span several words. A
  // stop of "dear friend" falls across two tokens: the text is cut before it, while the count
  // still holds all 3 tokens generated.
  const struct {
    const char* name;
    RunOptions options;
    const char* text;
    int64_t token_count;
    const char* finish_reason;
  } cases[] = {
      {.name = "whole", .options = {}, .text = "Hello there, dear friend !", .token_count = 3, .finish_reason = "stop"},
      {.name = "token limit", .options = {.max_tokens = 2}, .text = "Hello there, dear fr", .token_count = 2,
       .finish_reason = "length"},
      {.name = "stop across two tokens", .options = {.stop = engine::StopSpec{std::string("dear friend")}},
       .text = "Hello there,", .token_count = 3, .finish_reason = "stop"},
  };
  // Whole answers without tools report an empty list of tool calls, not an absent one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RuntimeResult result = ask(runtime, c.options);
    EXPECT_EQ(result.text, c.text);
    EXPECT_EQ(result.token_count, c.token_count);
    EXPECT_EQ(result.finish_reason, c.finish_reason);
    ASSERT_TRUE(result.tool_calls.has_value());
    EXPECT_TRUE(result.tool_calls->empty());
  }
  // The tokenizer of this model reads "Hello there" as a single token.
  EXPECT_EQ(runtime._count_tokens("Hello there"), 1);
}

// A streamed answer must equal the whole one, and its count is the sum of the pieces' counts; here
// tool_calls is absent rather than empty.
TEST(LlamaCppRuntimeOnLlama, StreamedAnswersArriveWholeAndLeaveTheQueueEmpty) {
  LlamaCppModelRuntime runtime(config_for("accents"));
  StreamQueue queue;
  const RuntimeResult result = ask(runtime, {.stream_queue = &queue});
  EXPECT_EQ(result.text, "Café au lait");
  EXPECT_EQ(result.finish_reason, "stop");
  EXPECT_FALSE(result.tool_calls.has_value());
  // Pieces "Caf", "é", " au lait" counted one by one.
  EXPECT_EQ(result.token_count, runtime._count_tokens("Caf") + runtime._count_tokens("é") +
                                    runtime._count_tokens(" au lait"));
  // Nothing is left queued once run returns, so the same queue can serve the next request.
  EXPECT_TRUE(queue.empty());
}

// The think model's reasoning is stripped the same way whether the answer is whole or streamed.
TEST(LlamaCppRuntimeOnLlama, ReasoningIsRemovedFromTheAnswer) {
  LlamaCppModelRuntime runtime(config_for("think"));
  EXPECT_EQ(ask(runtime).text, "The answer is 4.");
  StreamQueue queue;
  EXPECT_EQ(ask(runtime, {.stream_queue = &queue}).text, "The answer is 4.");
}

// A native call leaves no text and finishes as "tool_calls". Its id must be "call_" plus 32 hex
// digits. Its arguments are compared as parsed JSON, so spacing and key order do not matter.
TEST(LlamaCppRuntimeOnLlama, NativeToolCall) {
  LlamaCppModelRuntime runtime(config_for("tool_call"));
  const RuntimeResult result = ask(runtime, {.tools = weather_tools()});
  EXPECT_EQ(result.text, std::nullopt);
  EXPECT_EQ(result.finish_reason, "tool_calls");
  EXPECT_EQ(result.token_count, 4);
  ASSERT_TRUE(result.tool_calls.has_value());
  ASSERT_EQ(result.tool_calls->size(), 1u);
  const ToolCall& call = result.tool_calls->front();
  EXPECT_TRUE(re::Regex(R"(\Acall_[0-9a-f]{32}\z)").search(call.id).has_value()) << call.id;
  EXPECT_EQ(call.function.name, "get_weather");
  EXPECT_TRUE(json_equal(parse_json(call.function.arguments), {{"city", "Zürich"}})) << call.function.arguments;
}

TEST(LlamaCppRuntimeOnLlama, ToolCallCutByTheTokenLimit) {
  LlamaCppModelRuntime runtime(config_for("tool_call"));
  const RuntimeResult result = ask(runtime, {.max_tokens = 2, .tools = weather_tools()});
  // Neither llama.cpp's parser nor the text parser makes a call of the
  // broken block; the text stays as generated (trimmed).
  ASSERT_TRUE(result.tool_calls.has_value());
  EXPECT_TRUE(result.tool_calls->empty());
  EXPECT_EQ(result.text, "<tool_call>\n{\"name\": \"get_weather\",");
  EXPECT_EQ(result.finish_reason, "length");
  EXPECT_EQ(result.token_count, 2);
}

// Forcing the gemma format puts the tool descriptions in the prompt itself, yet the call is still
// parsed into the same structured result.
TEST(LlamaCppRuntimeOnLlama, GemmaFormatEmulatesToolsInThePrompt) {
  auto config = config_for("tool_call");
  config->chat_format = "gemma";
  LlamaCppModelRuntime runtime(config);
  const RuntimeResult result = ask(runtime, {.tools = weather_tools()});
  EXPECT_EQ(result.text, std::nullopt);
  EXPECT_EQ(result.finish_reason, "tool_calls");
  ASSERT_TRUE(result.tool_calls.has_value());
  ASSERT_EQ(result.tool_calls->size(), 1u);
  EXPECT_EQ(result.tool_calls->front().function.name, "get_weather");
  EXPECT_TRUE(json_equal(parse_json(result.tool_calls->front().function.arguments), {{"city", "Zürich"}}));
}

// With tool_passthrough set in the metadata, the call markup stays in the text, no call is made
// and the finish is an ordinary "stop".
TEST(LlamaCppRuntimeOnLlama, PassThroughKeepsTheMarkup) {
  auto config = config_for("tool_call");
  config->metadata = {{"tool_passthrough", true}};
  LlamaCppModelRuntime runtime(config);
  const RuntimeResult result = ask(runtime, {.tools = weather_tools()});
  EXPECT_EQ(result.text,
            "<tool_call>\n{\"name\": \"get_weather\", \"arguments\": {\"city\": \"Zürich\"}}\n</tool_call>");
  EXPECT_EQ(result.finish_reason, "stop");
  ASSERT_TRUE(result.tool_calls.has_value());
  EXPECT_TRUE(result.tool_calls->empty());
}

// 300 copies of "word " cannot fit in a 256-token context.
TEST(LlamaCppRuntimeOnLlama, PromptLongerThanTheContextFails) {
  auto config = config_for("hello");
  config->context_size = 256;
  LlamaCppModelRuntime runtime(config);
  std::string text;
  for (int i = 0; i < 300; ++i) text += "word ";
  std::vector<ChatMessage> messages{ChatMessage{.role = "user", .content = text}};
  try {
    runtime.run(messages, std::nullopt);
    FAIL() << "no error";
  } catch (const ContextLengthError& e) {
    EXPECT_THAT(e.what(), HasSubstr("more than the context of 256 tokens"));
  }
  // The failed request leaves the runtime usable: a short prompt answers normally afterwards.
  EXPECT_EQ(ask(runtime).text, "Hello there, dear friend !");
}

// A stop on a request's token, requested before its generation begins or
// from another thread while it runs, streamed or whole, ends that generation
// (unstopped, the cycling model fills the whole context); the next request
// runs.
TEST(LlamaCppRuntimeOnLlama, AStopOnTheTokenEndsItsGenerationEarlyOrLate) {
  // The cycle model never ends by itself, so the large context shows that only the stop can end
  // these runs early.
  auto config = config_for("cycle");
  config->context_size = 32768;
  LlamaCppModelRuntime runtime(config);
  for (const bool streamed : {true, false}) {
    SCOPED_TRACE(streamed ? "streamed" : "whole");
    StreamQueue queue;
    // A stop requested before the request starts makes run throw RuntimeStateError instead of
    // generating.
    std::stop_source before;
    before.request_stop();
    EXPECT_THROW(ask(runtime, {.stream_queue = streamed ? &queue : nullptr, .stop_token = before.get_token()}),
                 RuntimeStateError);

    std::stop_source during;
    // The helper thread polls the lock until try_lock fails, which is taken to mean the generation
    // holds it, and only then asks to stop.
    std::thread stopper([&] {
      // Once the generation holds the lock.
      while (runtime.lock.try_lock()) {
        runtime.lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      during.request_stop();
    });
    EXPECT_THROW(ask(runtime, {.stream_queue = streamed ? &queue : nullptr, .stop_token = during.get_token()}),
                 RuntimeStateError);
    stopper.join();
    // After the stopped run, the runtime reports its finish reason as "stop".
    EXPECT_EQ(runtime.finish_reason(), "stop");
    // The next request runs to its limit of 2 tokens, so neither kind of stop sticks to the
    // runtime.
    EXPECT_EQ(ask(runtime, {.stream_queue = streamed ? &queue : nullptr, .max_tokens = 2}).text,
              "tick tock ding dong");
    EXPECT_TRUE(queue.empty());
  }
}

// Counting tokens works even though the model file is missing.
TEST(LlamaCppRuntimeOnLlama, MissingModelFailsEveryRequest) {
  LlamaCppModelRuntime runtime(config_for("no_such_model"));
  EXPECT_EQ(runtime._count_tokens("h\xC3\xA9llo"), 5);
  // Each request throws ValueError and leaves client null, so a failed load is tried again on the
  // next request rather than kept.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_THROW(ask(runtime), ValueError);
    EXPECT_EQ(runtime.client, nullptr);
  }
}

// Both built-in formats render the same scripted answer. An unknown format fails only at the first
// request, with ValueError, and no client is kept.
TEST(LlamaCppRuntimeOnLlama, BuiltInChatFormats) {
  for (const char* format : {"chatml", "gemma"}) {
    SCOPED_TRACE(format);
    auto config = config_for("hello");
    config->chat_format = format;
    LlamaCppModelRuntime runtime(config);
    EXPECT_EQ(ask(runtime).text, "Hello there, dear friend !");
  }
  auto config = config_for("hello");
  config->chat_format = "no-such-format";
  LlamaCppModelRuntime runtime(config);
  EXPECT_THROW(ask(runtime), ValueError);
  EXPECT_EQ(runtime.client, nullptr);
}

}  // namespace
}  // namespace tavllm::gguf
