// Two request threads on one runtime: generations are serialised by its lock.
#include <thread>

#include <gtest/gtest.h>

#include "../runtime_fixture.h"
#include "npu_engine/runtime.h"
#include "support/fake_sdk/fake_sdk.h"

namespace tavllm::npu_engine {
namespace {

// Each thread makes five direct_run calls with its own token limit, 3 for thread 0 and 4 for
// thread 1, so the size of each queue shows whose limit that generation used.
TEST(DirectRunThreads, TwoThreadsAreServedOneAtATime) {
  tavllm::testing::FakeSdk fake;
  fake.own_thread = true;
  fake.pieces = tavllm::testing::FakeSdk::mock_pieces();
  auto config = testing::model_config();
  config->model_type = "qwen";
  TavLlmModelRuntime rt(config);
  std::vector<std::string> texts(2);
  {
    // The jthreads join when this block ends, so both texts are final before the checks below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 5; ++i) {
          std::vector<ChatMessage> messages = {ChatMessage{.role = "user", .content = std::string("q")}};
          StreamQueue queue;
          const auto r = rt.direct_run(messages, std::nullopt, {.stream_queue = &queue, .max_tokens = 3 + t});
          // Only thread t writes texts[t], so the two threads never write the same string.
          texts[t] = r.text.value_or("<null>");
          EXPECT_EQ(testing::drain(queue).size(), static_cast<size_t>(3 + t));
        }
      });
    }
  }
  // Three pieces of the mock answer give "Hello,  world", and thread 1's fourth piece adds only
  // "!".
  EXPECT_EQ(texts[0], "Hello,  world");
  EXPECT_EQ(texts[1], "Hello,  world!");
}

}  // namespace
}  // namespace tavllm::npu_engine
