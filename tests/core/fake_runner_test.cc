// The scripted runner other suites rely on.
#include "support/fake_runner.h"

#include <gtest/gtest.h>

#include "core/errors.h"

namespace tavllm::testing {
namespace {

TEST(FakeRunner, RecordsEveryCallAnswersFromTheScriptAndThrowsWhereTold) {
  RunnerResult scripted;
  scripted.text = "first";
  // The script holds one result, and calls past it answer with fallback, as the fourth call does.
  FakeRunner runner("m", {scripted});
  runner.fallback.text = "later";
  // Call indices count from 0: call 1 throws ValueError and call 2 throws UserInterrupt instead of
  // answering.
  runner.error_at(1, "boom");
  runner.interrupt_at(2);

  std::vector<ChatMessage> messages{{.role = "user", .content = std::string("hi")}};
  EXPECT_EQ(runner.run_single(messages, {.max_tokens = 5}).text, "first");
  EXPECT_THROW(runner.run_single(messages), ValueError);
  EXPECT_THROW(runner.run_single(messages), UserInterrupt);
  EXPECT_EQ(runner.run_single(messages).text, "later");

  // Calls that threw are still recorded, so four runs leave four entries.
  ASSERT_EQ(runner.calls().size(), 4u);
  EXPECT_EQ(runner.calls()[0].messages, messages);
  EXPECT_EQ(runner.calls()[0].options.max_tokens, 5);
  // A call made without options records a default RunSingleOptions.
  EXPECT_EQ(runner.calls()[1].options, RunSingleOptions{});
  EXPECT_EQ(runner.model_name(), "m");
}

}  // namespace
}  // namespace tavllm::testing
