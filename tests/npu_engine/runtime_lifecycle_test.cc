// Runtime state and SDK lifecycle, over the fake SDK's call log.
#include <gtest/gtest.h>

#include "core/errors.h"
#include "npu_engine/messages.h"
#include "npu_engine/runtime.h"
#include "runtime_fixture.h"
#include "support/fake_sdk/fake_sdk.h"
#include "tav_npu_bind/messages.h"

namespace tavllm::npu_engine {
namespace {

using tavllm::testing::FakeSdk;
using testing::model_config;
using Names = std::vector<std::string>;

// Construction only reads the config: no client, no SDK calls, no signature and no stored history.
// The finish reason starts as "stop".
TEST(NpuRuntimeLifecycle, ConstructionTouchesNothingNative) {
  FakeSdk fake;
  TavLlmModelRuntime rt(model_config());
  EXPECT_EQ(rt.client, nullptr);
  EXPECT_FALSE(rt.initialized);
  EXPECT_EQ(rt.current_signature, std::nullopt);
  EXPECT_EQ(rt.finish_reason(), "stop");
  EXPECT_EQ(rt._previous_messages.load(), nullptr);
  EXPECT_EQ(rt.prefill_start, 0.0);
  EXPECT_TRUE(fake.calls().empty());
}

// The first two calls ask for no overrides. The third passes temperature 1.0 and top_p 0.9, which
// equal the configured values, so the signature is unchanged and the SDK is not initialised again.
TEST(NpuRuntimeLifecycle, InitArgumentsAndReuse) {
  FakeSdk fake;
  auto config = model_config();
  config->mmproj_path = "/models/mmproj.bin";
  TavLlmModelRuntime rt(config);
  rt._ensure_ready(std::nullopt, std::nullopt);
  rt._ensure_ready(std::nullopt, std::nullopt);
  rt._ensure_ready(1.0, 0.9);  // the model's own values, given explicitly
  // Vision metadata is read only because mmproj_path is set. The template is fetched once, right
  // after the single init.
  EXPECT_EQ(fake.call_names(), (Names{"init", "get_vision_metadata", "get_chat_template_jinja"}));
  const auto init = fake.calls()[0];
  EXPECT_EQ(init.texts, (std::vector<std::optional<std::string>>{"/models/m.bin", "/models/mmproj.bin"}));
  EXPECT_EQ(init.init_config->sampling_mode, TAV_LLM_TOP_P);
  EXPECT_EQ(init.init_config->top_k, 40);
  EXPECT_EQ(init.init_config->top_p, 0.9f);
  EXPECT_EQ(init.init_config->temperature, 1.0f);
  EXPECT_EQ(init.init_config->repeat_penalty, 1.1f);
  EXPECT_EQ(init.init_config->presence_penalty, 0.25f);
  // These two values do not come from the model config here, yet init still receives 0 and 150.
  EXPECT_EQ(init.init_config->frequency_penalty, 0.0f);
  EXPECT_EQ(init.init_config->repeat_window, 150u);
  EXPECT_TRUE(rt.initialized);
  // The signature's six fields are sampling mode, top_k, top_p, temperature, repeat penalty and
  // log level; the log level defaults to "ERROR".
  EXPECT_EQ(rt.current_signature, (InitSignature{"top_p", 40, 0.9, 1.0, 1.1, "ERROR"}));
}

TEST(NpuRuntimeLifecycle, ChangedSignatureReinitialisesAndForgetsTheConversation) {
  FakeSdk fake;
  TavLlmModelRuntime rt(model_config());
  rt._ensure_ready(std::nullopt, std::nullopt);
  rt._previous_messages.store({ChatMessage{.role = "user", .content = std::string("hi")}});
  fake.clear_calls();
  // The first argument overrides temperature. Changing 1.0 to 0.7 changes the signature, so the
  // SDK is shut down and initialised again.
  rt._ensure_ready(0.7, std::nullopt);
  EXPECT_EQ(fake.call_names(), (Names{"uninit", "init", "get_chat_template_jinja"}));
  EXPECT_EQ(fake.calls()[1].init_config->temperature, 0.7f);
  // A new SDK context cannot continue the old chat, so the stored history is dropped.
  EXPECT_EQ(rt._previous_messages.load(), nullptr);
  // A changed model setting among the six counts too, the log level included.
  fake.clear_calls();
  // The log level is part of the signature, so changing it alone also forces uninit and init.
  rt.config->loglevel = "DEBUG";
  rt._ensure_ready(0.7, std::nullopt);
  EXPECT_EQ(fake.call_names(), (Names{"uninit", "init", "get_chat_template_jinja"}));
}

TEST(NpuRuntimeLifecycle, ChatTemplateSources) {
  FakeSdk fake;
  fake.jinja_template = "{{ sdk }}";
  auto with_template = model_config();
  with_template->chat_format = "{{ own }}";
  TavLlmModelRuntime own(with_template);
  own._ensure_ready(std::nullopt, std::nullopt);
  own._ensure_ready(0.5, std::nullopt);
  EXPECT_EQ(own._chat_template_str, "{{ own }}");
  // A chat_format in the config is used as the template, so the SDK is never asked for one.
  for (const auto& name : fake.call_names()) EXPECT_NE(name, "get_chat_template_jinja");

  // The SDK's template is taken once and kept across re-initialisations.
  fake.clear_calls();
  TavLlmModelRuntime from_sdk(model_config());
  from_sdk._ensure_ready(std::nullopt, std::nullopt);
  from_sdk._ensure_ready(0.5, std::nullopt);
  EXPECT_EQ(from_sdk._chat_template_str, "{{ sdk }}");
  // The SDK's template is read only after the first init; the second init reuses the kept string.
  EXPECT_EQ(fake.call_names(), (Names{"init", "get_chat_template_jinja", "uninit", "init"}));

  // Without any template the SDK is asked after every initialisation.
  fake.clear_calls();
  fake.jinja_template = "";
  TavLlmModelRuntime none(model_config());
  none._ensure_ready(std::nullopt, std::nullopt);
  none._ensure_ready(0.5, std::nullopt);
  EXPECT_EQ(none._chat_template_str, "");
  // An empty SDK template counts as none, so it is requested again after every init.
  EXPECT_EQ(fake.call_names(), (Names{"init", "get_chat_template_jinja", "uninit", "init", "get_chat_template_jinja"}));
}

// chat_format is read as tokenizer JSON. A string template is taken as is, and null gives an empty
// template. From a list, the "default" entry is chosen, or the only entry when there is one.
// Several entries without a default, an entry lacking a template, or any other type throw
// TypeError.
TEST(NpuRuntimeLifecycle, TokenizerChatTemplateShapes) {
  const struct {
    const char* chat_format;
    const char* expected;  // nullptr: TypeError
  } cases[] = {
      {R"({"chat_template": "{{ a }}"})", "{{ a }}"},
      {R"({"chat_template": null, "bos_token": "<s>"})", ""},
      {R"({"chat_template": [{"name": "tool_use", "template": "T"}, {"name": "default", "template": "D"}]})", "D"},
      {R"({"chat_template": [{"name": "rag", "template": "R"}]})", "R"},
      {R"({"chat_template": [{"name": "a", "template": "A"}, {"name": "b", "template": "B"}]})", nullptr},
      {R"({"chat_template": [{"name": "default"}]})", nullptr},
      {R"({"chat_template": 7})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chat_format);
    auto config = model_config();
    config->chat_format = c.chat_format;
    if (c.expected == nullptr) {
      // The shape is checked in the constructor, so a bad template fails before any SDK call.
      EXPECT_THROW(TavLlmModelRuntime{config}, TypeError);
    } else {
      EXPECT_EQ(TavLlmModelRuntime(config)._chat_template_str, c.expected);
    }
  }
}

// An init that fails and leaves no handle does not throw from _ensure_ready. It leaves the runtime
// uninitialised, with no signature, so the next call tries init again.
TEST(NpuRuntimeLifecycle, InitWithoutContextIsRetried) {
  FakeSdk fake;
  fake.init_leaves_no_handle = true;
  fake.init_status = TAV_LLM_Status_Failed;
  TavLlmModelRuntime rt(model_config());
  rt._ensure_ready(std::nullopt, std::nullopt);
  EXPECT_FALSE(rt.initialized);
  EXPECT_EQ(rt.current_signature, std::nullopt);
  try {
    // The client object exists, but any use of it is refused with the not-initialised message.
    rt.client->reset();  // what the generation's new chat does next
    ADD_FAILURE() << "no failure";
  } catch (const RuntimeStateError& e) {
    EXPECT_STREQ(e.what(), npu_bind::messages::kNotInitialized);
  }
  fake.init_leaves_no_handle = false;
  fake.init_status = TAV_LLM_Status_Success;
  rt._ensure_ready(std::nullopt, std::nullopt);
  // No uninit sits between the two inits, because the first never produced a context.
  EXPECT_EQ(fake.call_names(), (Names{"init", "init", "get_chat_template_jinja"}));
  EXPECT_TRUE(rt.initialized);
}

TEST(NpuRuntimeLifecycle, ThrowingInitIsRetriedWithoutUninit) {
  FakeSdk fake;
  TavLlmModelRuntime rt(model_config());
  rt._ensure_ready(std::nullopt, std::nullopt);
  const auto signature = rt.current_signature;
  rt.config->sampling_mode = "top-p";
  // "top-p" is refused with ValueError. Afterwards the runtime is not initialised, but the earlier
  // signature is kept.
  EXPECT_THROW(rt._ensure_ready(std::nullopt, std::nullopt), ValueError);
  EXPECT_FALSE(rt.initialized);
  EXPECT_EQ(rt.current_signature, signature);
  // An upper-case "TOP_K" is accepted and mapped to TAV_LLM_TOP_K.
  rt.config->sampling_mode = "TOP_K";
  fake.clear_calls();
  rt._ensure_ready(std::nullopt, std::nullopt);
  // Initialised again without a second uninit.
  EXPECT_EQ(fake.call_names(), (Names{"init", "get_chat_template_jinja"}));
  EXPECT_EQ(fake.calls()[0].init_config->sampling_mode, TAV_LLM_TOP_K);
  EXPECT_TRUE(rt.initialized);
}

TEST(NpuRuntimeLifecycle, MissingBinding) {
  // The binding factory returns an empty pointer, standing for a missing native binding.
  TavLlmModelRuntime rt(model_config(), [] { return std::unique_ptr<LLMSDK>(); });
  // Both attempts fail the same way and leave client null, so nothing half-built is kept between
  // attempts.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      rt._ensure_ready(std::nullopt, std::nullopt);
      ADD_FAILURE() << "no failure";
    } catch (const MissingComponentError& e) {
      EXPECT_STREQ(e.what(), messages::kMissingBinding);
    }
    EXPECT_EQ(rt.client, nullptr);
  }
}

}  // namespace
}  // namespace tavllm::npu_engine
