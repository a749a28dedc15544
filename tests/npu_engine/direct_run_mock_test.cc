// direct_run end to end on the mock SDK.
#include <gtest/gtest.h>

#include <stop_token>

#include "npu_engine/runtime.h"
#include "runtime_fixture.h"

namespace tavllm::npu_engine {
namespace {

ChatMessage msg(std::string role, std::string text) { return ChatMessage{.role = role, .content = text}; }

class DirectRunOnMock : public ::testing::Test {
 protected:
  std::shared_ptr<ModelConfig> config = [] {
    auto c = testing::model_config();
    c->model_type = "qwen";
    c->retain_history = true;
    return c;
  }();
  TavLlmModelRuntime rt{config};
};

TEST_F(DirectRunOnMock, StopAcrossPiecesAndStream) {
  std::vector<ChatMessage> messages = {msg("user", "Hi")};
  StreamQueue queue;
  const auto r = rt.direct_run(messages, std::nullopt, {.stream_queue = &queue, .stop = std::string(" a mock")});
  EXPECT_EQ(r.text, "Hello,  world! This is");
  EXPECT_EQ(r.finish_reason, "stop");
  EXPECT_EQ(r.token_count, 8);
  const auto items = testing::drain(queue);
  ASSERT_EQ(items.size(), 7u);  // " a" was streamed before the stop was recognised
  EXPECT_EQ(items.back(), (StreamItem{"token", " a"}));
  EXPECT_EQ(rt.queue, nullptr);
  EXPECT_GT(rt.decode_end, 0.0);
  EXPECT_GE(rt.prefill_end, rt.prefill_start);
}

TEST_F(DirectRunOnMock, TokenLimitAndWholeAnswer) {
  std::vector<ChatMessage> messages = {msg("user", "Hi")};
  auto r = rt.direct_run(messages, std::nullopt, {.max_tokens = 5});
  EXPECT_EQ(r.text, "Hello,  world! This");
  EXPECT_EQ(r.token_count, 5);
  EXPECT_EQ(r.finish_reason, "length");

  StreamQueue queue;
  r = rt.direct_run(messages, std::nullopt, {.stream_queue = &queue});
  EXPECT_EQ(r.text, "Hello,  world! This is a mock LLM response.");
  EXPECT_EQ(r.token_count, 12);
  EXPECT_EQ(r.status, RunStatus::FINISH);
  EXPECT_EQ(r.token_ids->size(), 13u);
  const auto items = testing::drain(queue);
  ASSERT_EQ(items.size(), 13u);
  EXPECT_EQ(items.back(), (StreamItem{"status", "FINISH"}));

  // The client sends the answer back with a new question: a continuation.
  messages.push_back(msg("assistant", *r.text));
  messages.push_back(msg("user", "Again"));
  EXPECT_TRUE(rt._detect_continuation(messages));
  r = rt.direct_run(messages, std::nullopt);
  EXPECT_EQ(rt._previous_messages.load()->size(), 4u);
}

TEST_F(DirectRunOnMock, LimitZeroKeepsTheSdkText) {
  // The callback drops the first piece and interrupts; nothing was emitted,
  // so the SDK's own text stays while the count is held to 0.
  std::vector<ChatMessage> messages = {msg("user", "Hi")};
  const auto r = rt.direct_run(messages, std::nullopt, {.max_tokens = 0});
  EXPECT_EQ(r.text, "Hello");
  EXPECT_EQ(r.token_count, 0);
  EXPECT_EQ(r.finish_reason, "length");
}

TEST_F(DirectRunOnMock, AStopRequestedBeforeTheRunEndsItAtItsFirstPiece) {
  // The mock drops an interrupt made before its run, as the SDK does: the
  // token callback passes the stop on at the first piece and takes nothing.
  std::vector<ChatMessage> messages = {msg("user", "Hi")};
  StreamQueue queue;
  std::stop_source stop;
  stop.request_stop();
  const auto r = rt.direct_run(messages, std::nullopt, {.stream_queue = &queue, .stop_token = stop.get_token()});
  EXPECT_EQ(r.token_ids->size(), 1u);  // one piece of twelve
  EXPECT_TRUE(testing::drain(queue).empty());
  EXPECT_FALSE(rt.stop_token.stop_possible());  // the token goes with its run

  std::vector<ChatMessage> next = {msg("user", "Hello")};
  EXPECT_EQ(rt.direct_run(next, std::nullopt).token_count, 12);
}

}  // namespace
}  // namespace tavllm::npu_engine
