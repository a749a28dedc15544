// The one way the binding reaches the SDK: a table of the twelve entry points.
//
// The table is resolved once, on first use, by looking each name up in the
// process's global symbol scope (dlsym with RTLD_DEFAULT): when the SDK
// library was loaded ahead of npu_bind, its definitions serve all twelve;
// otherwise the ten names find npu_bind's own mock. The two functions that
// exist only in the SDK library are looked up again at their first call;
// when absent they return 1 and leave the out argument untouched.
//
// Tests swap the whole table with SdkTableOverride.
//
// Thread safety: sdk() may be called from any thread. Installing or removing
// an override must not race with SDK calls (tests do it between runs).
#pragma once

#include "tav_npu_bind/llm_sdk.h"

namespace tavllm::npu_bind {

struct SdkTable {
  decltype(&tav_llm_init) init;
  decltype(&tav_llm_uninit) uninit;
  decltype(&tav_llm_run) run;
  decltype(&tav_llm_reset) reset;
  decltype(&tav_llm_break) break_run;
  decltype(&tav_llm_set_chat_template) set_chat_template;
  decltype(&tav_llm_set_chat_template_jinja) set_chat_template_jinja;
  decltype(&tav_llm_get_chat_template_jinja) get_chat_template_jinja;
  decltype(&tav_llm_set_penalty_tokens) set_penalty_tokens;
  decltype(&tav_llm_append_penalty_tokens) append_penalty_tokens;
  decltype(&tav_llm_clear_penalty_tokens) clear_penalty_tokens;
  decltype(&tav_llm_get_vision_metadata) get_vision_metadata;
};

// The table in force: an override when one is installed, else the resolved one.
const SdkTable& sdk();

// The table resolved from the global symbol scope (never an override).
const SdkTable& resolved_sdk();

// While alive, sdk() answers `table`, which must outlive the override.
// Overrides nest; each restores what was in force before it.
class SdkTableOverride {
 public:
  explicit SdkTableOverride(const SdkTable& table);
  ~SdkTableOverride();
  SdkTableOverride(const SdkTableOverride&) = delete;
  SdkTableOverride& operator=(const SdkTableOverride&) = delete;

 private:
  const SdkTable* previous_;
};

}  // namespace tavllm::npu_bind
