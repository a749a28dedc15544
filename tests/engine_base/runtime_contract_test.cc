// The runtime contract as a caller relies on it, shown with a small runtime
// that follows it the way the real ones do.
#include "engine_base/runtime.h"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "core/errors.h"

namespace tavllm::engine {
namespace {

using namespace std::chrono_literals;

// Emits one token per word of the last message; fails on "fail"; cuts at
// max_tokens with "length".
class WordRuntime : public BaseModelRuntime {
 public:
  using BaseModelRuntime::BaseModelRuntime;
  std::atomic<bool> returned{false};

  RuntimeResult run(std::vector<ChatMessage>& messages, const std::optional<std::string>&,
                    const RunOptions& options = {}) override {
    std::lock_guard<std::mutex> guard(lock);
    set_finish_reason("stop");
    const std::string& text = std::get<std::string>(messages.back().content);
    if (text == "fail") throw ValueError("generation failed");
    RuntimeResult result;
    std::string out;
    for (char c : text) {
      if (options.max_tokens && result.token_count >= *options.max_tokens) {
        set_finish_reason("length");
        break;
      }
      if (options.stream_queue) options.stream_queue->put({"token", std::string(1, c)});
      std::this_thread::sleep_for(1ms);
      out += c;
      ++result.token_count;
    }
    if (options.stream_queue) options.stream_queue->put({"status", "FINISH"});
    result.text = out;
    result.tool_calls.emplace();
    result.finish_reason = finish_reason();
    return result;
  }
};

std::vector<ChatMessage> ask(const std::string& text) { return {ChatMessage{.role = "user", .content = text}}; }

TEST(RuntimeContract, StartsWithStopAndSharesTheConfig) {
  auto config = std::make_shared<ModelConfig>();
  WordRuntime runtime(config);
  EXPECT_EQ(runtime.finish_reason(), "stop");
  config->context_size = 8192;  // the runners raise it in place
  EXPECT_EQ(runtime.config->context_size, 8192);
}

TEST(RuntimeContract, SecondCallerStreamsOnlyAfterFirstReturned) {
  WordRuntime runtime(std::make_shared<ModelConfig>());
  StreamQueue first_queue, second_queue;
  std::atomic<bool> second_saw_item_early{false};

  std::thread first([&] {
    auto messages = ask("abcdefghijklmnopqrst");
    runtime.run(messages, std::nullopt, {.stream_queue = &first_queue});
  });
  // Wait until the first generation holds the lock and streams.
  ASSERT_TRUE(first_queue.get(5s).has_value());
  std::thread second([&] {
    auto messages = ask("xyz");
    runtime.run(messages, std::nullopt, {.stream_queue = &second_queue});
  });
  // The first generation is over once its other 19 pieces and its status
  // are queued; the lock is released only after that, just before run()
  // returns, so the second may stream from then on.
  std::thread watcher([&] {
    if (second_queue.get(5s) && first_queue.size() < 20) second_saw_item_early = true;
  });
  first.join();
  second.join();
  watcher.join();
  EXPECT_FALSE(second_saw_item_early);
}

TEST(RuntimeContract, FailedGenerationLeavesTheLockFree) {
  WordRuntime runtime(std::make_shared<ModelConfig>());
  auto failing = ask("fail");
  EXPECT_THROW(runtime.run(failing, std::nullopt), ValueError);
  ASSERT_TRUE(runtime.lock.try_lock());
  runtime.lock.unlock();
  auto ok = ask("ok");
  EXPECT_EQ(runtime.run(ok, std::nullopt).text, "ok");
}

TEST(RuntimeContract, LengthShowsInResultAndRuntime) {
  WordRuntime runtime(std::make_shared<ModelConfig>());
  StreamQueue queue;
  auto messages = ask("abcdef");
  const RuntimeResult result = runtime.run(messages, "user-data", {.stream_queue = &queue, .max_tokens = 3});
  EXPECT_EQ(result.finish_reason, "length");
  EXPECT_EQ(runtime.finish_reason(), "length");
  EXPECT_EQ(result.token_count, 3);
  // Only the two item kinds ever appear.
  while (auto item = queue.try_get()) EXPECT_TRUE(item->kind == "token" || item->kind == "status") << item->kind;
}

TEST(RuntimeContract, RoutedResponseIsNotAnError) {
  try {
    throw RoutedResponse(ask("skill text"), ask("original"));
  } catch (const Error&) {
    FAIL() << "a hand-over must not be caught as a failure";
  } catch (const RoutedResponse& routed) {
    EXPECT_EQ(routed.dest, "cloud");
    EXPECT_EQ(std::get<std::string>(routed.original_messages[0].content), "original");
  }
}

}  // namespace
}  // namespace tavllm::engine
