// Many producers at once: every line is written exactly once, in its
// producer's order.
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "support/fake_sdk/native_log.h"
#include "tav_npu_bind/async_logger.h"
#include "tav_npu_bind/logger.h"

namespace {

TEST(NativeLoggerThreads, EightProducersLoseNothing) {
  constexpr int kProducers = 8;
  constexpr int kLines = 2000;
  tavllm::testing::NativeLogTail tail;
  {
    std::vector<std::jthread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([p] {
        for (int i = 0; i < kLines; ++i) {
          TAV_NPU_LOG(LOG_LEVEL_TRACE) << "producer " << p << " line " << i;
        }
      });
    }
  }
  std::map<int, int> next;  // producer -> next expected line
  size_t total = 0;
  for (const auto& line : tail.messages()) {
    int p = -1;
    int i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "producer %d line %d", &p, &i), 2) << line;
    ASSERT_EQ(i, next[p]) << "producer " << p;
    ++next[p];
    ++total;
  }
  EXPECT_EQ(total, static_cast<size_t>(kProducers * kLines));
}

// With the writer held, producers overflow the ring together: concurrent
// drops leave exactly the newest 65,536 entries, each producer's in order.
TEST(NativeLoggerThreads, ConcurrentOverflowKeepsTheNewestEntries) {
  constexpr int kProducers = 4;
  constexpr int kLines = 30000;
  auto& logger = tavllm::npu_bind::AsyncLogger::instance();
  tavllm::testing::NativeLogTail tail;
  logger.hold_writer(true);
  {
    std::vector<std::jthread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([p] {
        for (int i = 0; i < kLines; ++i) TAV_NPU_LOG(LOG_LEVEL_TRACE) << "producer " << p << " line " << i;
      });
    }
  }
  logger.hold_writer(false);
  std::map<int, int> last;
  size_t total = 0;
  for (const auto& line : tail.messages()) {
    int p = -1;
    int i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "producer %d line %d", &p, &i), 2) << line;
    if (last.count(p) != 0) {
      ASSERT_GT(i, last[p]) << "producer " << p;
    }
    last[p] = i;
    ++total;
  }
  EXPECT_EQ(total, 65536u);
}

}  // namespace
