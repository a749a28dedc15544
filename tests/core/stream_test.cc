/*
 * Exercises StreamQueue as a thread-to-thread channel of StreamItem values (kind and text). Items
 * put on one thread come out of get on another in the order they were put. get with a timeout
 * returns nullopt when nothing arrives in time, while try_get returns at once. size and empty
 * reflect the items still queued.
 */
#include "core/stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace tavllm {
namespace {

using namespace std::chrono_literals;

TEST(StreamQueueTest, ProducerAndConsumerOnTwoThreadsKeepOrder) {
  StreamQueue queue;
  constexpr int kTokens = 2000;
  std::thread producer([&queue] {
    for (int i = 0; i < kTokens; ++i) queue.put({"token", std::to_string(i)});
    // The status item marks the end of the stream. The consumer loop stops on the first item whose
    // kind is "status", so it must come after every token.
    queue.put({"status", "FINISH"});
  });
  std::vector<StreamItem> got;
  while (true) {
    auto item = queue.get();  // default: waits without a deadline
    ASSERT_TRUE(item.has_value());
    got.push_back(*item);
    if (item->kind == "status") break;
  }
  producer.join();
  ASSERT_EQ(got.size(), static_cast<size_t>(kTokens + 1));
  for (int i = 0; i < kTokens; ++i) ASSERT_EQ(got[i], (StreamItem{"token", std::to_string(i)}));
  EXPECT_EQ(got.back(), (StreamItem{"status", "FINISH"}));
  EXPECT_TRUE(queue.empty());
}

TEST(StreamQueueTest, GetWaitsForALateItemAndTimesOutWithoutOne) {
  StreamQueue queue;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(queue.get(50ms), std::nullopt);
  // Timing out must not return early: at least the full 50ms has to pass.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  // Negative and minimum timeouts on an empty queue still yield nullopt.
  EXPECT_EQ(queue.get(-5ms), std::nullopt);
  EXPECT_EQ(queue.get(std::chrono::milliseconds::min()), std::nullopt);

  std::thread late([&queue] {
    std::this_thread::sleep_for(30ms);
    queue.put({"status", "ERROR"});
  });
  // The 10s limit leaves ample room for the item put after 30ms. get returns as soon as that item
  // arrives.
  EXPECT_EQ(queue.get(10s), (StreamItem{"status", "ERROR"}));
  late.join();
}

TEST(StreamQueueTest, TryGetAndSize) {
  StreamQueue queue;
  EXPECT_EQ(queue.try_get(), std::nullopt);
  queue.put({"token", "a"});
  queue.put({"token", "b"});
  EXPECT_EQ(queue.size(), 2U);
  EXPECT_EQ(queue.try_get(), (StreamItem{"token", "a"}));
  // A zero timeout still returns an item that is already queued.
  EXPECT_EQ(queue.get(0ms), (StreamItem{"token", "b"}));
  EXPECT_TRUE(queue.empty());
}

}  // namespace
}  // namespace tavllm
