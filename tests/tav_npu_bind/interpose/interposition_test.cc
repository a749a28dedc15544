// This binary links a library with the SDK's real names ahead of npu_bind, as
// a process with the SDK library loaded first would: every entry point of
// the dispatch table, the two SDK-only ones included, reaches it.
#include <gtest/gtest.h>

#include "support/fake_sdk/fake_sdk.h"
#include "tav_npu_bind/sdk_dispatch.h"

namespace tavllm::npu_bind {
namespace {

TEST(SdkInterposition, AnSdkLoadedFirstServesAllTwelve) {
  testing::FakeSdk fake(testing::FakeSdk::Install::kNone);
  fake.pieces = {{"x", 7, TAV_LLM_RUN_FINISH}};
  fake.jinja_template = "{{ t }}";
  TAV_VisionMetadataInfo info{};
  info.has_metadata = 1;
  info.image_size = 448;
  fake.vision_metadata = info;

  const SdkTable& t = sdk();
  LLMContext ctx = nullptr;
  int calls = 0;
  ASSERT_EQ(t.init(&ctx, nullptr,
                   [](TAV_LLMResult*, void* userdata, TAV_LLMRunStatus) { ++*static_cast<int*>(userdata); }),
            TAV_LLM_Status_Success);
  ASSERT_NE(ctx, nullptr);
  t.run(ctx, nullptr, nullptr, &calls);
  EXPECT_EQ(calls, 1);
  t.reset(ctx);
  t.break_run(ctx);
  t.set_chat_template(ctx, nullptr, nullptr, nullptr);
  t.set_chat_template_jinja(ctx, "j", nullptr, nullptr);
  char* jinja = nullptr;
  EXPECT_EQ(t.get_chat_template_jinja(ctx, &jinja), TAV_LLM_Status_Success);
  ASSERT_NE(jinja, nullptr);
  EXPECT_STREQ(jinja, "{{ t }}");
  const int32_t ids[] = {1};
  t.set_penalty_tokens(ctx, ids, 1);
  t.append_penalty_tokens(ctx, ids, 1);
  t.clear_penalty_tokens(ctx);
  TAV_VisionMetadataInfo out{};
  EXPECT_EQ(t.get_vision_metadata(ctx, &out), TAV_LLM_Status_Success);
  EXPECT_EQ(out.image_size, 448);
  t.uninit(ctx);

  EXPECT_EQ(fake.call_names(),
            (std::vector<std::string>{"init", "run", "reset", "break", "set_chat_template", "set_chat_template_jinja",
                                      "get_chat_template_jinja", "set_penalty_tokens", "append_penalty_tokens",
                                      "clear_penalty_tokens", "get_vision_metadata", "uninit"}));
}

}  // namespace
}  // namespace tavllm::npu_bind
