// Without an SDK library in the process, the table serves npu_bind's mock and
// the two SDK-only functions report failure.
#include <cstring>

#include <gtest/gtest.h>

#include "support/fake_sdk/fake_sdk.h"
#include "tav_npu_bind/sdk_dispatch.h"

namespace tavllm::npu_bind {
namespace {

// With no SDK library loaded, resolved_sdk() points its entries at the mock functions, and sdk()
// returns that same table. The SDK-only entries return failure without writing their out
// arguments. Table overrides stack: sdk() follows the newest one and goes back to the resolved
// table once all are gone.
TEST(SdkDispatch, ResolvesTheMockWithoutAnSdkLibrary) {
  const SdkTable& t = resolved_sdk();
  EXPECT_EQ(t.init, &tav_llm_init);
  EXPECT_EQ(t.run, &tav_llm_run);
  EXPECT_EQ(t.break_run, &tav_llm_break);
  EXPECT_EQ(t.clear_penalty_tokens, &tav_llm_clear_penalty_tokens);
  EXPECT_EQ(&sdk(), &t);
}

TEST(SdkDispatch, SdkOnlyFunctionsFailAndLeaveTheOutArgumentAlone) {
  char marker[] = "untouched";
  char* text = marker;
  EXPECT_EQ(resolved_sdk().get_chat_template_jinja(nullptr, &text), TAV_LLM_Status_Failed);
  EXPECT_EQ(text, marker);

  TAV_VisionMetadataInfo info;
  // Every byte gets a known fill, so the memcmp afterwards shows whether any field was written.
  std::memset(&info, 0x5a, sizeof info);
  TAV_VisionMetadataInfo before = info;
  EXPECT_EQ(resolved_sdk().get_vision_metadata(nullptr, &info), TAV_LLM_Status_Failed);
  EXPECT_EQ(std::memcmp(&info, &before, sizeof info), 0);
}

TEST(SdkDispatch, OverridesNestAndRestore) {
  {
    testing::FakeSdk outer;
    EXPECT_EQ(&sdk(), &testing::FakeSdk::table());
    SdkTableOverride inner(resolved_sdk());
    EXPECT_EQ(&sdk(), &resolved_sdk());
  }
  EXPECT_EQ(&sdk(), &resolved_sdk());
}

}  // namespace
}  // namespace tavllm::npu_bind
