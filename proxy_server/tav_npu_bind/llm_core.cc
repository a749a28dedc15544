// The mock of ten SDK functions. It lets the binding load and run without the
// SDK library: every run answers with the same twelve pieces. When the SDK
// library is in the global symbol scope ahead of npu_bind, its definitions
// serve instead (see sdk_dispatch.h).
//
// The mock keeps no locks: one context is used by one run at a time, and
// tav_llm_break only sets an atomic flag that the run reads after each piece.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "tav_npu_bind/llm_sdk.h"
#include "tav_npu_bind/logger.h"

namespace {

// One per tav_llm_init. The strings and the penalty array come from strdup, malloc or realloc, so
// they are released with std::free, and tav_llm_uninit releases them all.
struct MockContext {
  LLMResultCallback callback = nullptr;
  char* model_path = nullptr;
  int init_done = 0;
  int chat_template_set = 0;
  char* system_prompt = nullptr;
  char* prompt_prefix = nullptr;
  char* prompt_postfix = nullptr;
  // Null exactly when penalty_count is 0, in every path of the penalty functions.
  int32_t* penalty_tokens = nullptr;
  size_t penalty_count = 0;
  // Set by tav_llm_break, possibly from another thread.
  std::atomic<int> interrupted{0};
};

// Piece i carries token id i; the static_assert keeps both arrays twelve long.
constexpr const char* MOCK_TOKENS[] = {"Hello", ", ", " world", "!", " This", " is",
                                       " a",    " mock", " LLM", " response", ".", "\n"};
constexpr int32_t MOCK_TOKEN_IDS[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
constexpr size_t kMockTokenCount = sizeof(MOCK_TOKENS) / sizeof(MOCK_TOKENS[0]);
static_assert(kMockTokenCount == 12 && sizeof(MOCK_TOKEN_IDS) / sizeof(MOCK_TOKEN_IDS[0]) == kMockTokenCount);

MockContext* as_mock(LLMContext handle) { return static_cast<MockContext*>(handle); }

// A malloc'ed copy, or null for null (and on allocation failure).
char* copy_text(const char* text) { return text == nullptr ? nullptr : strdup(text); }

// Streaming a null char pointer into an ostream is undefined, so the logs go through this.
const char* or_empty(const char* text) { return text == nullptr ? "" : text; }

}  // namespace

extern "C" {

// The nothrow new turns an allocation failure into a Failed status instead of an exception
// crossing the C interface. A null config or model path leaves model_path null, and so does a
// failed copy, without any error.
TAV_LLMRetStatus tav_llm_init(LLMContext* handle, TAV_LLMInitConfig* config, LLMResultCallback callback) {
  auto* ctx = new (std::nothrow) MockContext();
  if (ctx == nullptr) return TAV_LLM_Status_Failed;
  ctx->callback = callback;
  ctx->init_done = 1;
  if (config != nullptr && config->model_path != nullptr) ctx->model_path = copy_text(config->model_path);
  if (handle != nullptr) *handle = ctx;
  TAV_NPU_LOG(LOG_LEVEL_DEBUG) << "[mock] tav_llm_init: model_path="
                               << ((config != nullptr && config->model_path != nullptr) ? config->model_path
                                                                                        : "(null)");
  // With a null handle the context is created, logged and freed, and the call still reports
  // success.
  if (handle == nullptr) {  // nowhere to hand the context to
    delete ctx;
  }
  return TAV_LLM_Status_Success;
}

// A null handle is a successful no-op; std::free of a field never set is harmless because free
// ignores null.
TAV_LLMRetStatus tav_llm_uninit(LLMContext handle) {
  MockContext* ctx = as_mock(handle);
  if (ctx == nullptr) return TAV_LLM_Status_Success;
  TAV_NPU_LOG(LOG_LEVEL_TRACE) << "[mock] tav_llm_uninit";
  std::free(ctx->model_path);
  std::free(ctx->system_prompt);
  std::free(ctx->prompt_prefix);
  std::free(ctx->prompt_postfix);
  std::free(ctx->penalty_tokens);
  delete ctx;
  return TAV_LLM_Status_Success;
}

// The config is ignored; the prompt is only logged, and an input of another type logs "(none)".
TAV_LLMRetStatus tav_llm_run(LLMContext handle, TAV_LLMInput* input, TAV_LLMRunConfig* /*config*/, void* userdata) {
  MockContext* ctx = as_mock(handle);
  if (ctx == nullptr) return TAV_LLM_Status_Failed;
  const char* prompt = "(none)";
  if (input != nullptr && input->input_type == TAV_LLM_INPUT_PROMPT) {
    if (input->prompt_input != nullptr) prompt = input->prompt_input;
  } else if (input != nullptr && input->input_type == TAV_LLM_INPUT_MULTIMODAL) {
    prompt = input->multimodal_input.prompt != nullptr ? input->multimodal_input.prompt : "(multimodal)";
  }
  TAV_NPU_LOG(LOG_LEVEL_DEBUG) << "[mock] tav_llm_run: prompt=\"" << prompt << "\"";
  // Without a callback nothing is delivered and the run fails.
  if (ctx->callback == nullptr) {
    TAV_NPU_LOG(LOG_LEVEL_WARNING) << "[mock] WARNING: no callback registered!";
    return TAV_LLM_Status_Failed;
  }
  // The flag is cleared here, so a break arriving during the run takes effect after the piece
  // being delivered.
  ctx->interrupted.store(0);  // a break before the run has no effect on it
  for (size_t i = 0; i < kMockTokenCount; ++i) {
    TAV_LLMResult result{};
    result.text = MOCK_TOKENS[i];
    result.token_id = MOCK_TOKEN_IDS[i];
    ctx->callback(&result, userdata, TAV_LLM_RUN_NORMAL);
    // Checked after each callback, so a break from inside the callback stops before the next
    // piece. An interrupted run still returns success but sends no FINISH call: a break during the
    // third piece (i = 2) logs the interruption after three pieces and returns. A break during the
    // last piece skips the log but still sends no FINISH.
    if (ctx->interrupted.load() != 0) {
      if (i + 1 < kMockTokenCount) {
        TAV_NPU_LOG(LOG_LEVEL_INFO) << "[mock] interrupted after token" << static_cast<uint32_t>(i + 1);
      }
      return TAV_LLM_Status_Success;
    }
  }
  // The finishing call carries empty text and token id -1.
  TAV_LLMResult finish{};
  finish.text = "";
  finish.token_id = -1;
  ctx->callback(&finish, userdata, TAV_LLM_RUN_FINISH);
  return TAV_LLM_Status_Success;
}

TAV_LLMRetStatus tav_llm_reset(LLMContext /*handle*/) {
  TAV_NPU_LOG(LOG_LEVEL_TRACE) << "[mock] tav_llm_reset";
  return TAV_LLM_Status_Success;
}

// Only stores the flag, which a run in progress reads; a null handle is ignored.
TAV_LLMRetStatus tav_llm_break(LLMContext handle) {
  TAV_NPU_LOG(LOG_LEVEL_TRACE) << "[mock] tav_llm_break (interrupt)";
  if (MockContext* ctx = as_mock(handle)) ctx->interrupted.store(1);
  return TAV_LLM_Status_Success;
}

TAV_LLMRetStatus tav_llm_set_chat_template(LLMContext handle, const char* system_prompt, const char* prompt_prefix,
                                           const char* prompt_postfix) {
  TAV_NPU_LOG(LOG_LEVEL_TRACE) << "[mock] tav_llm_set_chat_template: system=\"" << or_empty(system_prompt)
                               << "\" prefix=\"" << or_empty(prompt_prefix) << "\" postfix=\""
                               << or_empty(prompt_postfix) << "\"";
  // Old copies are freed before the new ones are stored; a null argument stores null. With a null
  // handle the call only logs.
  if (MockContext* ctx = as_mock(handle)) {
    std::free(ctx->system_prompt);
    std::free(ctx->prompt_prefix);
    std::free(ctx->prompt_postfix);
    ctx->system_prompt = copy_text(system_prompt);
    ctx->prompt_prefix = copy_text(prompt_prefix);
    ctx->prompt_postfix = copy_text(prompt_postfix);
    ctx->chat_template_set = 1;
  }
  return TAV_LLM_Status_Success;
}

// The template and tokens are only logged, not kept.
TAV_LLMRetStatus tav_llm_set_chat_template_jinja(LLMContext /*handle*/, const char* /*jinja*/, const char* bos_token,
                                                 const char* eos_token) {
  TAV_NPU_LOG(LOG_LEVEL_TRACE) << "[mock] tav_llm_set_chat_template_jinja: jinja set, bos=\"" << or_empty(bos_token)
                               << "\" eos=\"" << or_empty(eos_token) << "\"";
  return TAV_LLM_Status_Success;
}

// Replaces the list: the old one is freed first, so a failed allocation leaves the list empty and
// returns Failed. Null tokens or a count of 0 just clear it.
TAV_LLMRetStatus tav_llm_set_penalty_tokens(LLMContext handle, const int32_t* tokens, size_t count) {
  TAV_NPU_LOG(LOG_LEVEL_TRACE) << "[mock] tav_llm_set_penalty_tokens: count= " << static_cast<uint64_t>(count);
  MockContext* ctx = as_mock(handle);
  if (ctx == nullptr) return TAV_LLM_Status_Success;
  std::free(ctx->penalty_tokens);
  ctx->penalty_tokens = nullptr;
  ctx->penalty_count = 0;
  if (tokens != nullptr && count > 0) {
    auto* copy = static_cast<int32_t*>(std::malloc(count * sizeof(int32_t)));
    if (copy == nullptr) return TAV_LLM_Status_Failed;
    std::memcpy(copy, tokens, count * sizeof(int32_t));
    ctx->penalty_tokens = copy;
    ctx->penalty_count = count;
  }
  return TAV_LLM_Status_Success;
}

TAV_LLMRetStatus tav_llm_append_penalty_tokens(LLMContext handle, const int32_t* tokens, size_t count) {
  TAV_NPU_LOG(LOG_LEVEL_TRACE) << "[mock] tav_llm_append_penalty_tokens: count=" << static_cast<uint64_t>(count);
  MockContext* ctx = as_mock(handle);
  if (ctx == nullptr || tokens == nullptr || count == 0) return TAV_LLM_Status_Success;
  // Rejects a total whose byte size (penalty_count + count) * 4 would not fit size_t, checked
  // without doing the overflowing multiplication.
  if (count > SIZE_MAX / sizeof(int32_t) - ctx->penalty_count) return TAV_LLM_Status_Failed;
  // realloc of a null list acts as malloc, so appending to an empty list works.
  auto* grown =
      static_cast<int32_t*>(std::realloc(ctx->penalty_tokens, (ctx->penalty_count + count) * sizeof(int32_t)));
  // A failed realloc leaves the old pointer and count in place.
  if (grown == nullptr) return TAV_LLM_Status_Failed;  // the old list stays
  std::memcpy(grown + ctx->penalty_count, tokens, count * sizeof(int32_t));
  ctx->penalty_tokens = grown;
  ctx->penalty_count += count;
  return TAV_LLM_Status_Success;
}

// Leaves the null-and-zero state that set and append start from.
TAV_LLMRetStatus tav_llm_clear_penalty_tokens(LLMContext handle) {
  TAV_NPU_LOG(LOG_LEVEL_TRACE) << "[mock] tav_llm_clear_penalty_tokens";
  if (MockContext* ctx = as_mock(handle)) {
    std::free(ctx->penalty_tokens);
    ctx->penalty_tokens = nullptr;
    ctx->penalty_count = 0;
  }
  return TAV_LLM_Status_Success;
}

}  // extern "C"
