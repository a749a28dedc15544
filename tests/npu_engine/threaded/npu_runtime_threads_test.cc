// The token callback on the SDK's own thread, and the stored conversation
// read while a writer replaces it.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "../runtime_fixture.h"
#include "npu_engine/runtime.h"
#include "support/fake_sdk/fake_sdk.h"

namespace tavllm::npu_engine {
namespace {

using tavllm::testing::FakeSdk;

// Takes rt.lock the way a generation would, then prepares the runtime and starts the generation by
// hand, so the callback runs while client->run() blocks this thread.
TEST(NpuRuntimeThreads, CallbackOnTheSdksThreadWhileRunBlocks) {
  FakeSdk fake;
  fake.own_thread = true;
  fake.pieces = FakeSdk::mock_pieces();
  TavLlmModelRuntime rt(testing::model_config());
  std::lock_guard<std::mutex> generation(rt.lock);
  rt._ensure_ready(std::nullopt, std::nullopt);
  StreamQueue queue;
  testing::start_generation(rt, &queue, {"mock"}, std::nullopt);
  rt.client->run();
  // The stop sequence "mock" cuts the text just before that word, which leaves 8 queued items.
  EXPECT_EQ(rt.generated_text, "Hello,  world! This is a ");
  EXPECT_EQ(testing::drain(queue).size(), 8u);
}

// The writer stores lists of 1 to 7 messages whose roles all equal its counter, and clears the
// snapshot every hundredth round; a list mixing two stores would show two roles.
TEST(NpuRuntimeThreads, SnapshotsStayWholeWhileReplaced) {
  MessageSnapshot snapshot;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int n = 1; n <= 2000; ++n) {
      snapshot.store(std::vector<ChatMessage>(static_cast<size_t>(n % 7 + 1), ChatMessage{.role = std::to_string(n)}));
      if (n % 100 == 0) snapshot.clear();
    }
    done = true;
  });
  size_t seen = 0;
  while (!done) {
    // load() gives nothing before the first store or after clear(), and those reads are skipped.
    if (auto list = snapshot.load()) {
      const std::string role = list->front().role;
      for (const auto& m : *list) ASSERT_EQ(m.role, role);  // one writer's list, whole
      ++seen;
    }
  }
  writer.join();
  SUCCEED() << seen << " snapshots read";
}

}  // namespace
}  // namespace tavllm::npu_engine
