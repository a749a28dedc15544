/*
 * Gives every SDK call in the binding one table of function pointers, built once from the
 * process's global symbol scope, with the binding's own definitions as fallbacks. A process-wide
 * atomic slot can hold an override table; sdk() reads it first and otherwise returns the resolved
 * table. An override's constructor swaps its table into the slot and its destructor puts back
 * whatever it displaced.
 */
#include "tav_npu_bind/sdk_dispatch.h"

#include <dlfcn.h>

#include <atomic>

namespace tavllm::npu_bind {
namespace {

// Returns the symbol found by dlsym in the global scope; a null lookup falls back to the given
// pointer.
template <typename Fn>
Fn lookup(const char* name, Fn fallback) {
  void* symbol = dlsym(RTLD_DEFAULT, name);
  return symbol != nullptr ? reinterpret_cast<Fn>(symbol) : fallback;
}

// The SDK-only functions: bound at their first call, 1 while absent.
TAV_LLMRetStatus lazy_get_chat_template_jinja(LLMContext handle, char** out) {
  // Being a static local, the dlsym lookup runs once, on the first call; a null result stays null
  // for the rest of the process.
  static const auto fn = reinterpret_cast<decltype(&tav_llm_get_chat_template_jinja)>(
      dlsym(RTLD_DEFAULT, "tav_llm_get_chat_template_jinja"));
  return fn != nullptr ? fn(handle, out) : TAV_LLM_Status_Failed;
}

TAV_LLMRetStatus lazy_get_vision_metadata(LLMContext handle, TAV_VisionMetadataInfo* out) {
  static const auto fn = reinterpret_cast<decltype(&tav_llm_get_vision_metadata)>(
      dlsym(RTLD_DEFAULT, "tav_llm_get_vision_metadata"));
  return fn != nullptr ? fn(handle, out) : TAV_LLM_Status_Failed;
}

// A function-local static, so the slot exists before any caller in another translation unit first
// uses it.
std::atomic<const SdkTable*>& override_slot() {
  static std::atomic<const SdkTable*> slot{nullptr};
  return slot;
}

}  // namespace

// The table is a static built on the first call. The two getters go through lazy wrappers because
// they have no mock definition to fall back on.
const SdkTable& resolved_sdk() {
  // The fallbacks name the mock; with npu_bind in the global scope the
  // lookup finds the same definitions (or the SDK library's, ahead of them).
  static const SdkTable table{
      lookup("tav_llm_init", &tav_llm_init),
      lookup("tav_llm_uninit", &tav_llm_uninit),
      lookup("tav_llm_run", &tav_llm_run),
      lookup("tav_llm_reset", &tav_llm_reset),
      lookup("tav_llm_break", &tav_llm_break),
      lookup("tav_llm_set_chat_template", &tav_llm_set_chat_template),
      lookup("tav_llm_set_chat_template_jinja", &tav_llm_set_chat_template_jinja),
      &lazy_get_chat_template_jinja,
      lookup("tav_llm_set_penalty_tokens", &tav_llm_set_penalty_tokens),
      lookup("tav_llm_append_penalty_tokens", &tav_llm_append_penalty_tokens),
      lookup("tav_llm_clear_penalty_tokens", &tav_llm_clear_penalty_tokens),
      &lazy_get_vision_metadata,
  };
  return table;
}

const SdkTable& sdk() {
  // This acquire load pairs with the release in the override's constructor and destructor.
  const SdkTable* table = override_slot().load(std::memory_order_acquire);
  return table != nullptr ? *table : resolved_sdk();
}

// exchange hands back the table that was in force, and it is kept so that it can be restored
// later.
SdkTableOverride::SdkTableOverride(const SdkTable& table)
    : previous_(override_slot().exchange(&table, std::memory_order_acq_rel)) {}

// The saved pointer is put back rather than null, which lets nested overrides unwind in reverse
// order.
SdkTableOverride::~SdkTableOverride() { override_slot().store(previous_, std::memory_order_release); }

}  // namespace tavllm::npu_bind
