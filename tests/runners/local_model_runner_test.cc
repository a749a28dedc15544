#include "runners/local_model_runner.h"

#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/log.h"
#include "core/text.h"
#include "support/fake_sdk/fake_sdk.h"

namespace tavllm::runners {
namespace {

using npu_engine::ModelConfig;
using tavllm::testing::FakePiece;
using tavllm::testing::FakeSdk;

ChatMessage user(std::string text) { return ChatMessage{.role = "user", .content = std::move(text)}; }

std::shared_ptr<ModelConfig> model_config(int64_t context_size = 4096) {
  auto config = std::make_shared<ModelConfig>();
  config->model_path = "/models/qwen/m.bin";
  config->model_type = "qwen";
  config->context_size = context_size;
  return config;
}

std::vector<FakePiece> answer(const std::vector<std::string>& pieces, const std::vector<int32_t>& ids = {}) {
  std::vector<FakePiece> out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    out.push_back({pieces[i], i < ids.size() ? ids[i] : static_cast<int32_t>(100 + i), TAV_LLM_RUN_NORMAL});
  }
  out.push_back({"", -1, TAV_LLM_RUN_FINISH});
  return out;
}

ChatCompletionTool weather_tool() {
  return ChatCompletionTool{.function = {.name = "get_weather",
                                         .parameters = parse_json(R"({"type": "object", "properties": {"city":
                                             {"type": "string"}}, "required": ["city"]})")}};
}

std::vector<std::string> warnings(const log::Capture& capture) {
  std::vector<std::string> out;
  for (const log::Record& r : capture.records("tools.runners")) {
    if (r.level == spdlog::level::warn) out.push_back(r.message);
  }
  return out;
}

TEST(LocalRunnerOnMock, AnswersWithTheMockResponse) {
  LocalModelRunner runner(model_config());
  const RunnerResult result = runner.run_single({user("Hi")});
  EXPECT_EQ(result.text, "Hello,  world! This is a mock LLM response.");
  EXPECT_EQ(result.finish_reason, "stop");
  EXPECT_EQ(result.token_count, 12);
  EXPECT_FALSE(result.error);
  EXPECT_TRUE(result.prefill_ms.is_number_float());
  EXPECT_TRUE(result.decode_ms.is_number_float());
  const Json record = result.to_json();
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"text", "tool_calls", "finish_reason", "token_count", "error",
                                            "latency_ms", "prefill_ms", "decode_ms"}));
}

class LocalRunner : public ::testing::Test {
 protected:
  void SetUp() override { fake.pieces = answer({"Hi", " there"}); }
  FakeSdk fake;
  log::Capture capture;
};

TEST_F(LocalRunner, ModelName) {
  struct Case {
    std::string path;
    std::string name;
  };
  for (const Case& test : {Case{"/models/qwen/m.bin", "m.bin"}, Case{"m.bin", "m.bin"}, Case{"/models/", ""}}) {
    auto config = model_config();
    config->model_path = test.path;
    EXPECT_EQ(LocalModelRunner(config).model_name(), test.name);
  }
}

TEST_F(LocalRunner, ContextSizeOnlyGrowsWhileTheLimitReachesTheRuntimeAsGiven) {
  struct Step {
    std::optional<int64_t> max_tokens;
    int64_t context_size;
  };
  struct Case {
    const char* name;
    int64_t initial;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"no limit keeps a larger size", 4096, {{std::nullopt, 4096}}},
      {"no limit raises to 2048", 1024, {{std::nullopt, 2048}}},
      {"zero counts as no limit", 1024, {{0, 2048}}},
      {"a larger limit stays", 4096, {{8192, 8192}, {100, 8192}, {std::nullopt, 8192}}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    auto config = model_config(test.initial);
    LocalModelRunner runner(config);
    for (const Step& step : test.steps) {
      const RunnerResult result = runner.run_single({user("q")}, {.max_tokens = step.max_tokens});
      EXPECT_FALSE(result.error) << *result.error;
      EXPECT_EQ(config->context_size, step.context_size);
      EXPECT_EQ(runner.runtime()->max_tokens, step.max_tokens);
    }
  }
}

TEST_F(LocalRunner, OneRuntimePerRunnerSharingTheSettings) {
  auto config = model_config(1024);
  LocalModelRunner a(config);
  LocalModelRunner b(config);
  EXPECT_EQ(a.runtime(), nullptr);
  a.run_single({user("q")}, {.max_tokens = 8192});
  const auto* first = a.runtime();
  a.run_single({user("q")});
  EXPECT_EQ(a.runtime(), first);
  b.run_single({user("q")});
  EXPECT_NE(b.runtime(), first);
  EXPECT_EQ(config->context_size, 8192);
  EXPECT_EQ(b.runtime()->config.get(), config.get());
}

TEST_F(LocalRunner, ResetSessionClearsExactlyTheConversationState) {
  LocalModelRunner runner(model_config());
  runner.reset_session();  // no runtime yet: nothing happens
  EXPECT_EQ(runner.runtime(), nullptr);
  runner.run_single({user("q")});
  auto& rt = *runner.runtime();
  rt._previous_messages.store({user("old")});
  rt.stop_requested = true;
  rt.generated_text = "text";
  rt.generated_token_count = 3;
  rt.loop_detected = true;
  const double prefill_start = rt.prefill_start;
  runner.reset_session();
  EXPECT_EQ(rt._previous_messages.load(), nullptr);
  EXPECT_FALSE(rt.stop_requested);
  EXPECT_EQ(rt.generated_text, "");
  EXPECT_EQ(rt.generated_token_count, 0);
  EXPECT_TRUE(rt.loop_detected);
  EXPECT_EQ(rt.prefill_start, prefill_start);
}

TEST_F(LocalRunner, SingleTurnWithoutHooksAndWithTheCallersListUntouched) {
  LocalModelRunner runner(model_config());
  const std::vector<ChatMessage> messages = {user("q")};
  const RunnerResult result = runner.run_single(messages, {.temperature = 1.0, .stop = RunnerStop("never")});
  EXPECT_EQ(result.text, "Hi there");
  EXPECT_EQ(messages, std::vector<ChatMessage>{user("q")});
  EXPECT_EQ(runner.runtime()->_previous_messages.load(), nullptr);  // nothing stored for a continuation
  EXPECT_TRUE(warnings(capture).empty());
}

TEST_F(LocalRunner, SuccessRecords) {
  const std::string call = R"(<tool_call>{"name": "get_weather", "arguments": {"city": "Oslo"}}</tool_call>)";
  struct Case {
    const char* name;
    std::vector<FakePiece> pieces;
    bool tools;
    Json text;
    size_t tool_calls;
    std::string finish_reason;
    std::optional<std::string> error;
    bool timed;
  };
  const Case cases[] = {
      {"plain answer", answer({"Hi", " there"}), false, "Hi there", 0, "stop", std::nullopt, true},
      {"tool call without text", answer({call}), true, nullptr, 1, "tool_calls", std::nullopt, true},
      {"loop detected", answer({"a", "b", "c", "d"}, {5, 7, 5, 9}), false, "ab", 0, "stop", "Loop detected", true},
      {"no callback at all", {}, false, "", 0, "stop", std::nullopt, false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    fake.pieces = test.pieces;
    auto config = model_config();
    config->token_pair = std::vector<std::pair<int64_t, int64_t>>{{5, 6}};
    LocalModelRunner runner(config);
    RunSingleOptions options;
    if (test.tools) options.tools = std::vector<ChatCompletionTool>{weather_tool()};
    const RunnerResult result = runner.run_single({user("q")}, options);
    EXPECT_EQ(result.text, test.text);
    ASSERT_EQ(result.tool_calls.size(), test.tool_calls);
    if (test.tool_calls > 0) {
      EXPECT_EQ(result.tool_calls[0]["type"], "function");
      EXPECT_EQ(result.tool_calls[0]["function"]["arguments"], "{\"city\": \"Oslo\"}");
    }
    EXPECT_EQ(result.finish_reason, test.finish_reason);
    EXPECT_EQ(result.error, test.error);
    EXPECT_EQ(result.prefill_ms.is_number(), test.timed);
    EXPECT_EQ(result.decode_ms.is_number(), test.timed);
    EXPECT_GE(result.latency_ms, 0.0);
  }
  EXPECT_TRUE(warnings(capture).empty());
}

TEST_F(LocalRunner, MissingBindingIsAFailureRecordOnEveryCall) {
  LocalModelRunner runner(model_config(), [] { return std::unique_ptr<npu_bind::LLMSDK>(); });
  for (int call = 0; call < 2; ++call) {
    capture.clear();
    const RunnerResult result = runner.run_single({user("q")});
    EXPECT_TRUE(result.text.is_null());
    EXPECT_EQ(result.tool_calls, Json::array());
    EXPECT_EQ(result.finish_reason, "error");
    EXPECT_EQ(result.token_count, 0);
    EXPECT_EQ(result.error, "MissingComponentError: tav_npu_bind is not installed or failed to import");
    EXPECT_TRUE(result.prefill_ms.is_null());
    EXPECT_TRUE(result.decode_ms.is_null());
    EXPECT_EQ(warnings(capture), std::vector<std::string>{"Local model run failed: tav_npu_bind is not installed or "
                                                          "failed to import | raw_text preview: (empty)"});
  }
}

TEST_F(LocalRunner, StrictToolCallFailureKeepsTheGeneratedText) {
  // 57 pieces, 500 characters in all (two bytes each but the block), the
  // last one an unusable tool-call block.
  const std::string block = R"(<tool_call>{"name": "unknown_tool", "arguments": {}}</tool_call>)";
  const size_t filler = 500 - block.size();
  std::vector<std::string> pieces;
  std::string expected;
  for (size_t i = 0; i < 56; ++i) {
    const size_t chars = filler / 56 + (i < filler % 56 ? 1 : 0);
    std::string piece;
    for (size_t c = 0; c < chars; ++c) piece += "\u00e9";
    pieces.push_back(piece);
    expected += piece;
  }
  pieces.push_back(block);
  expected += block;
  ASSERT_EQ(text::length(expected), 500u);
  fake.pieces = answer(pieces);

  LocalModelRunner runner(model_config());
  const RunnerResult result =
      runner.run_single({user("q")}, {.tools = std::vector<ChatCompletionTool>{weather_tool()}});
  EXPECT_EQ(result.text, expected);
  EXPECT_EQ(result.token_count, 57);
  EXPECT_EQ(result.tool_calls, Json::array());
  EXPECT_EQ(result.finish_reason, "error");
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->rfind("ValueError: ", 0), 0u) << *result.error;
  EXPECT_TRUE(result.prefill_ms.is_number());
  EXPECT_TRUE(result.decode_ms.is_number());
  const auto logged = warnings(capture);
  ASSERT_EQ(logged.size(), 1u);
  const std::string message = result.error->substr(std::string("ValueError: ").size());
  EXPECT_EQ(logged[0], "Local model run failed: " + message + " | raw_text preview: " +
                           std::string(text::prefix(expected, 200)));
}

TEST_F(LocalRunner, UserInterruptPassesThrough) {
  LocalModelRunner runner(model_config());
  runner.run_single({user("q")});
  runner.runtime()->client->_signal_handler();
  capture.clear();
  bool interrupted = false;
  try {
    runner.run_single({user("q")});
  } catch (const UserInterrupt&) {
    interrupted = true;
  }
  EXPECT_TRUE(interrupted);
  EXPECT_TRUE(warnings(capture).empty());
}

}  // namespace
}  // namespace tavllm::runners
