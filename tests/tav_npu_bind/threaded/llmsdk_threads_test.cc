// The binding with callbacks on the SDK's own thread, and interrupts from
// another thread while run() blocks.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "support/fake_sdk/fake_sdk.h"
#include "tav_npu_bind/llmsdk.h"

namespace tavllm::npu_bind {
namespace {

using testing::FakeSdk;

TEST(LlmsdkThreads, CallbacksFromTheSdksOwnThread) {
  FakeSdk fake;
  fake.own_thread = true;
  fake.pieces = FakeSdk::mock_pieces();
  LLMSDK sdk;
  std::vector<std::thread::id> threads;
  // Each callback records its thread id into threads without a lock; the vector is read only after
  // run() returns, and one id is pushed per token, so 13 tokens from mock_pieces give 13 entries.
  sdk.init("/m", {.on_token = [&](const Result&, const std::any&, RunStatus) {
                    threads.push_back(std::this_thread::get_id());
                  }});
  const SdkRunResult r = sdk.run();
  EXPECT_EQ(r.token_count, 13);
  EXPECT_EQ(r.status, RunStatus::FINISH);
  ASSERT_EQ(threads.size(), 13u);
  // Only the first id is checked: with own_thread set, callbacks must not run on the test's
  // thread.
  EXPECT_NE(threads[0], std::this_thread::get_id());
}

TEST(LlmsdkThreads, InterruptWhileRunBlocks) {
  FakeSdk fake;
  fake.own_thread = true;
  fake.pieces = FakeSdk::mock_pieces();
  // The fake blocks after two pieces, so token ids 0 and 1 arrive before the interrupt and FINISH
  // never does.
  fake.block_after = 2;
  LLMSDK sdk;
  sdk.init("/m");
  auto run = std::async(std::launch::async, [&] { return sdk.run(); });
  // Waiting until blocked makes interrupt() land while run() is blocked, not before it starts.
  ASSERT_TRUE(fake.wait_until_blocked());
  EXPECT_EQ(sdk.interrupt(), RetStatus::SUCCESS);
  const SdkRunResult r = run.get();
  EXPECT_EQ(r.token_ids, (std::vector<int>{0, 1}));
  EXPECT_EQ(r.status, RunStatus::NORMAL);
}

TEST(LlmsdkThreads, SignalHandlerWhileRunBlocks) {
  FakeSdk fake;
  fake.own_thread = true;
  fake.pieces = FakeSdk::mock_pieces();
  fake.block_after = 1;
  LLMSDK sdk;
  sdk.init("/m");
  auto run = std::async(std::launch::async, [&] {
    try {
      sdk.run();
    } catch (const UserInterrupt&) {
      return true;
    }
    return false;
  });
  ASSERT_TRUE(fake.wait_until_blocked());
  // The handler makes the blocked run() throw UserInterrupt, the only path where the lambda
  // returns true.
  sdk._signal_handler();
  EXPECT_TRUE(run.get());
}

}  // namespace
}  // namespace tavllm::npu_bind
