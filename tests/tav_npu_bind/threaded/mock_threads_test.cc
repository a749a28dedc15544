// A break from another thread while the mock delivers a piece.
#include <thread>

#include <gtest/gtest.h>

#include "tav_npu_bind/sdk_dispatch.h"

namespace tavllm::npu_bind {
namespace {

TEST(MockSdkThreads, BreakFromAnotherThreadEndsTheRunAfterThatPiece) {
  struct State {
    LLMContext ctx = nullptr;
    int pieces = 0;
  } state;
  const auto cb = [](TAV_LLMResult*, void* userdata, TAV_LLMRunStatus) {
    auto* s = static_cast<State*>(userdata);
    // On the fifth piece, break_run is called from a new thread and joined before the callback
    // returns, so the run ends after that piece, still with success.
    if (++s->pieces == 5) std::thread([ctx = s->ctx] { sdk().break_run(ctx); }).join();
  };
  ASSERT_EQ(sdk().init(&state.ctx, nullptr, cb), TAV_LLM_Status_Success);
  EXPECT_EQ(sdk().run(state.ctx, nullptr, nullptr, &state), TAV_LLM_Status_Success);
  EXPECT_EQ(state.pieces, 5);
  sdk().uninit(state.ctx);
}

}  // namespace
}  // namespace tavllm::npu_bind
