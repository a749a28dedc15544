// The SDK's real entry-point names, forwarding to the live FakeSdk. Linked
// ahead of npu_bind, this library interposes the mock like an SDK library.
#include "support/fake_sdk/fake_sdk.h"

using tavllm::testing::FakeSdk;

extern "C" {

// Each name forwards through table() to the static FakeEntry functions, bypassing the dispatch;
// they look up the live FakeSdk themselves and return TAV_LLM_Status_Failed when none is alive.
TAV_LLMRetStatus tav_llm_init(LLMContext* handle, TAV_LLMInitConfig* config, LLMResultCallback callback) {
  return FakeSdk::table().init(handle, config, callback);
}
// An unknown handle is logged and ignored, not freed.
TAV_LLMRetStatus tav_llm_uninit(LLMContext handle) { return FakeSdk::table().uninit(handle); }
TAV_LLMRetStatus tav_llm_run(LLMContext handle, TAV_LLMInput* input, TAV_LLMRunConfig* config, void* userdata) {
  return FakeSdk::table().run(handle, input, config, userdata);
}
TAV_LLMRetStatus tav_llm_reset(LLMContext handle) { return FakeSdk::table().reset(handle); }
// The one name that differs: tav_llm_break maps to the table's break_run.
TAV_LLMRetStatus tav_llm_break(LLMContext handle) { return FakeSdk::table().break_run(handle); }
TAV_LLMRetStatus tav_llm_set_chat_template(LLMContext handle, const char* system_prompt, const char* prompt_prefix,
                                           const char* prompt_postfix) {
  return FakeSdk::table().set_chat_template(handle, system_prompt, prompt_prefix, prompt_postfix);
}
TAV_LLMRetStatus tav_llm_set_chat_template_jinja(LLMContext handle, const char* jinja, const char* bos_token,
                                                 const char* eos_token) {
  return FakeSdk::table().set_chat_template_jinja(handle, jinja, bos_token, eos_token);
}
// When a template is scripted, *out receives the fake's own buffer; otherwise it is left as the
// caller set it.
TAV_LLMRetStatus tav_llm_get_chat_template_jinja(LLMContext handle, char** out) {
  return FakeSdk::table().get_chat_template_jinja(handle, out);
}
// The pointer and count pass through unchanged, so a null token pointer is recorded as such.
TAV_LLMRetStatus tav_llm_set_penalty_tokens(LLMContext handle, const int32_t* tokens, size_t count) {
  return FakeSdk::table().set_penalty_tokens(handle, tokens, count);
}
TAV_LLMRetStatus tav_llm_append_penalty_tokens(LLMContext handle, const int32_t* tokens, size_t count) {
  return FakeSdk::table().append_penalty_tokens(handle, tokens, count);
}
// Only logs the call and returns penalty_status.
TAV_LLMRetStatus tav_llm_clear_penalty_tokens(LLMContext handle) { return FakeSdk::table().clear_penalty_tokens(handle); }
// The record is overwritten only when the fake has scripted vision metadata.
TAV_LLMRetStatus tav_llm_get_vision_metadata(LLMContext handle, TAV_VisionMetadataInfo* out) {
  return FakeSdk::table().get_vision_metadata(handle, out);
}

}  // extern "C"
