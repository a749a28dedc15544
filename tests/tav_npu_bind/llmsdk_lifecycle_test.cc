// LLMSDK construction, init, uninit, reset, interrupt and vision metadata,
// checked through the fake SDK's call log.
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "support/fake_sdk/fake_sdk.h"
#include "tav_npu_bind/llmsdk.h"
#include "tav_npu_bind/messages.h"

namespace tavllm::npu_bind {
namespace {

using testing::FakeSdk;
using Names = std::vector<std::string>;

// Builds a vision metadata record with the fields the JSON test checks set and the rest zero. The
// tests run LLMSDK against FakeSdk, which stands in as the SDK table and logs each call with its
// config, text arguments and context. From that log they check what init passes, the order of init
// and uninit, what stays when arguments are refused or statuses fail, and how the metadata becomes
// JSON.
TAV_VisionMetadataInfo metadata(const char* projector_type) {
  TAV_VisionMetadataInfo info{};
  std::strncpy(info.projector_type, projector_type, sizeof info.projector_type);
  info.patch_size = 14;
  info.proj_scale_factor = 1;
  info.image_mean[0] = 0.1f;
  info.image_mean[1] = 0.2f;
  info.image_mean[2] = 0.3f;
  info.image_std[0] = info.image_std[1] = info.image_std[2] = 0.5f;
  info.spatial_merge_size = 2;
  info.image_size = 448;
  info.has_class_embed = 1;
  info.has_metadata = 1;
  info.image_fmt = 1;
  info.model_width = 448;
  info.model_height = 448;
  return info;
}

template <typename Fn>
void expect_not_initialized(Fn fn) {
  // Passes only if fn throws RuntimeStateError carrying the not-initialized message. A normal
  // return is recorded as a failure, and any other exception leaves the test.
  try {
    fn();
    ADD_FAILURE() << "no failure";
  } catch (const RuntimeStateError& e) {
    EXPECT_STREQ(e.what(), messages::kNotInitialized);
  }
}

TEST(LlmsdkLifecycle, NewObjectHoldsNothing) {
  FakeSdk fake;
  LLMSDK sdk;
  EXPECT_EQ(sdk.context(), std::nullopt);
  EXPECT_EQ(sdk.vision_metadata(), Json::object());
  EXPECT_FALSE(sdk.mmproj_model());
  expect_not_initialized([&] { sdk.reset(); });
  expect_not_initialized([&] { sdk.interrupt(); });
  // uninit with no context returns SUCCESS without calling the SDK, both before and after an init,
  // so the log holds one init and one uninit.
  EXPECT_EQ(sdk.uninit(), RetStatus::SUCCESS);
  ASSERT_EQ(sdk.init("/m"), RetStatus::SUCCESS);
  EXPECT_EQ(sdk.uninit(), RetStatus::SUCCESS);
  EXPECT_EQ(sdk.uninit(), RetStatus::SUCCESS);
  EXPECT_EQ(fake.call_names(), (Names{"init", "uninit"}));
}

TEST(LlmsdkLifecycle, SamplingModes) {
  const struct {
    const char* name;
    LLMSDK::InitOptions options;
    TAV_LLMSamplingMode mode;
  } cases[] = {
      {"default", {}, TAV_LLM_ARG_Max},
      {"blank-padded upper case", {.sampling_mode = std::string("  TOP_P \n")}, TAV_LLM_TOP_P},
      {"MAX", {.sampling_mode = std::string("MAX")}, TAV_LLM_ARG_Max},
      {"topk", {.sampling_mode = std::string("topk")}, TAV_LLM_TOP_K},
      {"integer", {.sampling_mode = int64_t{2}}, TAV_LLM_TOP_K},
      {"member", {.sampling_mode = SamplingMode::TOP_K}, TAV_LLM_TOP_K},
  };
  // Each case gets a fresh FakeSdk and LLMSDK, so the single logged call is this init, with no
  // earlier context to release. Names are trimmed and compared without case, and integer 2 and the
  // enum member both mean TOP_K.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSdk fake;
    LLMSDK sdk;
    sdk.init("/m", c.options);
    ASSERT_EQ(fake.calls().size(), 1u);
    EXPECT_EQ(fake.calls()[0].init_config->sampling_mode, c.mode);
  }
}

TEST(LlmsdkLifecycle, RefusedArgumentsChangeNothing) {
  const std::string expected_tail = messages::kExpectedSamplingModes;
  const struct {
    const char* name;
    LLMSDK::InitOptions options;
    std::string message;  // empty: OverflowError
  } cases[] = {
      {"hyphenated name", {.sampling_mode = std::string(" Top-P")},
       std::string(messages::kInvalidSamplingMode) + "'top-p'" + expected_tail},
      {"integer 3", {.sampling_mode = int64_t{3}}, std::string(messages::kInvalidSamplingMode) + "3" + expected_tail},
      {"top_k beyond int32", {.top_k = int64_t{1} << 31}, ""},
      {"repeat_window beyond int32", {.repeat_window = -(int64_t{1} << 31) - 1}, ""},
  };
  // Each refusal is thrown before any SDK call. The log keeps only the first init, the first
  // context is not released, and the first on_token still answers run. Names appear trimmed and
  // lower-cased in the message, while top_k of 2^31 and repeat_window of -2^31 - 1 fall just
  // outside int32 and give OverflowError.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSdk fake;
    // One piece, so a run calls the handler once.
    fake.pieces = {{"x", 1, TAV_LLM_RUN_FINISH}};
    LLMSDK sdk;
    int calls = 0;
    sdk.init("/m", {.on_token = [&](const Result&, const std::any&, RunStatus) { ++calls; }});
    LLMSDK::InitOptions options = c.options;
    options.on_token = [](const Result&, const std::any&, RunStatus) { FAIL() << "replaced handler"; };
    try {
      sdk.init("/other", options);
      ADD_FAILURE() << "no failure";
    } catch (const ValueError& e) {
      EXPECT_EQ(e.what(), c.message);
    } catch (const OverflowError&) {
      EXPECT_TRUE(c.message.empty());
    }
    EXPECT_EQ(fake.call_names(), (Names{"init"}));
    sdk.run();
    EXPECT_EQ(calls, 1);  // the old handler stays
  }
}

TEST(LlmsdkLifecycle, InitRecord) {
  FakeSdk fake;
  LLMSDK sdk;
  // repeat_window -1 reaches the config as 0xFFFFFFFF, the unsigned form of -1. The doubles arrive
  // as floats, which is why the checks below compare floats.
  sdk.init("/models/é.bin", {.top_k = 40, .top_p = 0.7, .temperature = 0.3, .repeat_penalty = 1.2,
                              .frequency_penalty = 0.25, .presence_penalty = -0.5, .repeat_window = -1});
  // A null model path and a null mmproj path each reach init as null texts, and so does the empty
  // model path two lines down.
  sdk.init(std::nullopt, {.mmproj_path = std::nullopt});
  sdk.init("", {});
  const auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 5u);  // init, uninit, init, uninit, init
  const TAV_LLMInitConfig& c = *calls[0].init_config;
  EXPECT_EQ(calls[0].texts, (std::vector<std::optional<std::string>>{"/models/é.bin", std::nullopt}));
  EXPECT_EQ(c.top_k, 40);
  EXPECT_EQ(c.top_p, 0.7f);
  EXPECT_EQ(c.temperature, 0.3f);
  EXPECT_EQ(c.repeat_penalty, 1.2f);
  EXPECT_EQ(c.frequency_penalty, 0.25f);
  EXPECT_EQ(c.presence_penalty, -0.5f);
  EXPECT_EQ(c.repeat_window, 0xFFFFFFFFu);
  EXPECT_EQ(c.min_repeat, 0u);
  EXPECT_EQ(c.repeat_max, 0u);
  EXPECT_TRUE(calls[0].callback_set);
  const TAV_LLMInitExtend zero{};
  EXPECT_EQ(std::memcmp(&c.init_extend, &zero, sizeof zero), 0);
  // The last init had no options, so these values are LLMSDK's defaults.
  const TAV_LLMInitConfig& d = *calls[4].init_config;
  EXPECT_EQ(d.top_k, 3);
  EXPECT_EQ(d.top_p, 0.9f);
  EXPECT_EQ(d.repeat_penalty, 1.1f);
  EXPECT_EQ(d.repeat_window, 0u);
  // A second init releases the old handle before creating the new one.
  EXPECT_EQ(fake.call_names(), (Names{"init", "uninit", "init", "uninit", "init"}));
  // The uninit is handed the context that the first init made.
  EXPECT_EQ(calls[1].context, calls[0].context);
  EXPECT_EQ(calls[2].texts, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
  EXPECT_EQ(calls[4].texts, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
  EXPECT_EQ(sdk.context(), calls[4].context);
}

TEST(LlmsdkLifecycle, VisionMetadata) {
  FakeSdk fake;
  LLMSDK sdk;
  // No metadata reported: the map stays empty, the flag is set anyway.
  fake.vision_metadata = TAV_VisionMetadataInfo{};
  sdk.init("/m", {.mmproj_path = "/p"});
  EXPECT_TRUE(sdk.mmproj_model());
  EXPECT_EQ(sdk.vision_metadata(), Json::object());

  fake.vision_metadata = metadata("qwen2.5vl_merger");
  sdk.init("/m", {.mmproj_path = "/p"});
  // image_mean's floats widen to doubles, so 0.1f shows as 0.10000000149011612. Fields that
  // metadata() leaves unset appear as 0, and comparing the dumped text checks every number digit
  // for digit.
  const Json expected = parse_json(R"({"projector_type": "qwen2.5vl_merger", "patch_size": 14,
    "proj_scale_factor": 1, "image_mean": [0.10000000149011612, 0.20000000298023224, 0.30000001192092896],
    "image_std": [0.5, 0.5, 0.5], "spatial_merge_size": 2, "image_size": 448, "n_wa_pattern": 0,
    "embed_dim": 0, "has_class_embed": 1, "nx": 0, "ny": 0, "image_fmt": 1, "model_width": 448,
    "model_height": 448})");
  EXPECT_EQ(dump_json(sdk.vision_metadata()), dump_json(expected));

  // "" keeps the flag and queries again; a failed query keeps the map.
  fake.clear_calls();
  fake.vision_status = TAV_LLM_Status_Failed;
  fake.vision_metadata = metadata("other");
  // The empty path is passed to init as null, as the second text shows. The uninit below leaves
  // the map as well.
  sdk.init("/m", {.mmproj_path = ""});
  EXPECT_EQ(fake.call_names(), (Names{"uninit", "init", "get_vision_metadata"}));
  EXPECT_EQ(fake.calls()[1].texts[1], std::nullopt);
  EXPECT_TRUE(sdk.mmproj_model());
  EXPECT_EQ(sdk.vision_metadata()["projector_type"], "qwen2.5vl_merger");
  sdk.uninit();
  EXPECT_EQ(sdk.vision_metadata()["projector_type"], "qwen2.5vl_merger");
}

TEST(LlmsdkLifecycle, ProjectorTypeBytes) {
  FakeSdk fake;
  LLMSDK sdk;
  TAV_VisionMetadataInfo info = metadata("");
  std::memset(info.projector_type, 'a', sizeof info.projector_type);  // no NUL at all
  fake.vision_metadata = info;
  sdk.init("/m", {.mmproj_path = "/p"});
  // With no NUL in it, all 64 bytes of the array become the type.
  EXPECT_EQ(sdk.vision_metadata()["projector_type"], std::string(64, 'a'));
  fake.vision_metadata = metadata("");
  sdk.init("/m", {.mmproj_path = "/p"});
  EXPECT_EQ(sdk.vision_metadata()["projector_type"], "");

  // 0xff is not valid UTF-8, so LLMSDK throws DecodingError after the new context is made. The
  // type then reads "", the value the previous init gave it.
  info = metadata("ok\xff");
  fake.vision_metadata = info;
  EXPECT_THROW(sdk.init("/m", {.mmproj_path = "/p"}), DecodingError);
  EXPECT_EQ(sdk.context(), fake.calls().back().context);  // the new context is kept
  EXPECT_EQ(sdk.vision_metadata()["projector_type"], "");
}

TEST(LlmsdkLifecycle, FailedStatuses) {
  FakeSdk fake;
  {
    LLMSDK sdk;
    // An init that fails without a handle returns FAILED and holds no context. The mmproj flag is
    // still set, and reset still reports not initialized.
    fake.init_leaves_no_handle = true;
    fake.init_status = TAV_LLM_Status_Failed;
    EXPECT_EQ(sdk.init("/m", {.mmproj_path = "/p"}), RetStatus::FAILED);
    EXPECT_EQ(sdk.context(), std::nullopt);
    EXPECT_TRUE(sdk.mmproj_model());
    expect_not_initialized([&] { sdk.reset(); });
    fake.init_leaves_no_handle = false;
    fake.init_status = TAV_LLM_Status_Success;
    // With failing statuses, reset and interrupt return FAILED and keep the context. uninit
    // returns FAILED but drops the context all the same.
    fake.uninit_status = TAV_LLM_Status_Failed;
    fake.reset_status = TAV_LLM_Status_Failed;
    fake.break_status = TAV_LLM_Status_Failed;
    EXPECT_EQ(sdk.init("/m"), RetStatus::SUCCESS);
    EXPECT_EQ(sdk.reset(), RetStatus::FAILED);
    EXPECT_EQ(sdk.interrupt(), RetStatus::FAILED);
    EXPECT_TRUE(sdk.context().has_value());
    EXPECT_EQ(sdk.uninit(), RetStatus::FAILED);
    EXPECT_EQ(sdk.context(), std::nullopt);
  }
  // Release: exactly one uninit for a held context, none otherwise.
  fake.clear_calls();
  { LLMSDK idle; }
  {
    // An object that never made a context calls nothing on destruction. One holding a context
    // calls uninit exactly once, which leaves the fake with no live contexts.
    LLMSDK held;
    held.init("/m");
  }
  EXPECT_EQ(fake.call_names(), (Names{"init", "uninit"}));
  EXPECT_EQ(fake.live_contexts(), 0u);
}

}  // namespace
}  // namespace tavllm::npu_bind
