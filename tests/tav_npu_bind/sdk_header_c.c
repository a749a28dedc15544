/* The SDK header compiled as C: a token callback of the declared type,
   registered with tav_llm_init and called by a run of the mock. */
#include "tav_npu_bind/llm_sdk.h"

#include "tav_npu_bind/sdk_header_c.h"

static void count_token(TAV_LLMResult* result, void* userdata, TAV_LLMRunStatus status) {
  SdkHeaderCTally* tally = (SdkHeaderCTally*)userdata;
  (void)result;
  switch (status) {
    case TAV_LLM_RUN_NORMAL: ++tally->normal; break;
    case TAV_LLM_RUN_FINISH: ++tally->finish; break;
    default: ++tally->other; break;
  }
}

int sdk_header_c_run(SdkHeaderCTally* tally) {
  LLMResultCallback callback = count_token;
  LLMContext context = NULL;
  if (tav_llm_init(&context, NULL, callback) != TAV_LLM_Status_Success) return 1;
  const TAV_LLMRetStatus run = tav_llm_run(context, NULL, NULL, tally);
  tav_llm_uninit(context);
  return run == TAV_LLM_Status_Success ? 0 : 1;
}
