// The NPU LLM SDK's C interface as the binding uses it: an opaque context,
// the TAV_LLM records and enumerations, one token callback and twelve
// functions prefixed tav_llm_. Declared here from the SDK's documented
// layout; the static_asserts pin every size and offset of the 64-bit target.
//
// Every function returns a TAV_LLMRetStatus (0 success, 1 failure). Texts are
// NUL-terminated UTF-8 owned by the caller and only borrowed for the call.
//
// tav_llm_run blocks until the generation has ended. It calls the callback on
// the calling thread or a thread of its own, one call at a time, zero or more
// times with TAV_LLM_RUN_NORMAL and one piece each, normally once more with
// TAV_LLM_RUN_FINISH or TAV_LLM_RUN_ERROR, always before it returns. The
// result record and its text are valid only during the callback.
// tav_llm_break may be called from inside the callback or another thread.
//
// tav_llm_get_chat_template_jinja and tav_llm_get_vision_metadata exist only
// in the SDK library; the other ten also have a mock inside npu_bind.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void* LLMContext;

// Every enumeration is a 32-bit integer, and the SDK may hand over a value
// none of its enumerators names (a newer SDK's status). In C an enumeration
// holds every such value; in C++ only one with a fixed underlying type does
// (without one, its values are those of its enumerators' bits), so there the
// type is fixed to int32_t and an unknown value is an ordinary value to check.
#ifdef __cplusplus
#define TAV_LLM_ENUM enum : int32_t
#else
#define TAV_LLM_ENUM enum
#endif

typedef TAV_LLM_ENUM { TAV_LLM_Status_Success = 0, TAV_LLM_Status_Failed = 1 } TAV_LLMRetStatus;
typedef TAV_LLM_ENUM { TAV_LLM_ARG_Max = 0, TAV_LLM_TOP_P = 1, TAV_LLM_TOP_K = 2 } TAV_LLMSamplingMode;
typedef TAV_LLM_ENUM { TAV_LLM_INPUT_PROMPT = 0, TAV_LLM_INPUT_MULTIMODAL = 1 } TAV_LLMInputType;
typedef TAV_LLM_ENUM { TAV_LLM_RUN_GENERATE = 0 } TAV_LLMRunMode;
typedef TAV_LLM_ENUM { TAV_LLM_RUN_NORMAL = 0, TAV_LLM_RUN_FINISH = 1, TAV_LLM_RUN_ERROR = 2 } TAV_LLMRunStatus;

#undef TAV_LLM_ENUM

typedef struct {
  uint8_t reserved[128];  // passed as zeros
} TAV_LLMInitExtend;

typedef struct {
  const char* model_path;   // null when none
  const char* mmproj_path;  // null when the model has no vision projector
  TAV_LLMSamplingMode sampling_mode;
  int32_t top_k;
  float top_p;
  float temperature;
  float repeat_penalty;
  float frequency_penalty;
  float presence_penalty;
  uint32_t repeat_window;
  uint32_t min_repeat;  // the binding passes 0
  uint32_t repeat_max;  // the binding passes 0
  TAV_LLMInitExtend init_extend;
} TAV_LLMInitConfig;

typedef struct {
  const char* prompt;          // null for an empty prompt
  const float* image_tensor;   // three dimensions, row-major
  int32_t image_embed_size;    // the binding passes 0
  int32_t n_image_tokens;      // the binding passes 0
  int32_t n_image;             // the binding passes 1
  int32_t image_width;         // pixels
  int32_t image_height;        // pixels
  int32_t mrope_width;         // the binding passes 0
  int32_t mrope_height;        // the binding passes 0
  const char* img_start;       // placed before the image embedding
  const char* img_end;         // placed after the image embedding
  const char* img_content;     // placeholder of the image in the prompt
} TAV_LLMMultimodalInput;

typedef struct {
  TAV_LLMInputType input_type;
  union {
    const char* prompt_input;                 // TAV_LLM_INPUT_PROMPT
    TAV_LLMMultimodalInput multimodal_input;  // TAV_LLM_INPUT_MULTIMODAL
  };
} TAV_LLMInput;

typedef struct {
  uint8_t reserved[64];  // passed as zeros
} TAV_LLMRunExtend;

typedef struct {
  TAV_LLMRunMode run_mode;
  int32_t retain_history;  // 1 keeps the conversation, 0 resets it
  int32_t enable_think;    // 1 enables the thinking mode
  TAV_LLMRunExtend run_extend;
} TAV_LLMRunConfig;

typedef struct {
  const char* text;  // one piece, NUL-terminated, possibly a partial UTF-8 sequence
  int32_t token_id;
} TAV_LLMResult;

typedef struct {
  char projector_type[64];  // NUL-terminated unless all 64 bytes are used
  int32_t patch_size;
  int32_t proj_scale_factor;
  float image_mean[3];
  float image_std[3];
  int32_t spatial_merge_size;
  int32_t image_size;
  int32_t n_wa_pattern;
  int32_t embed_dim;
  int32_t has_class_embed;
  int32_t nx;
  int32_t ny;
  int32_t has_metadata;  // non-zero when the record is valid
  int32_t image_fmt;     // 0 channels last, 1 channels first
  int32_t model_width;
  int32_t model_height;
} TAV_VisionMetadataInfo;

// The status may be a value TAV_LLMRunStatus does not list (see above).
typedef void (*LLMResultCallback)(TAV_LLMResult* result, void* userdata, TAV_LLMRunStatus status);

TAV_LLMRetStatus tav_llm_init(LLMContext* handle, TAV_LLMInitConfig* config, LLMResultCallback callback);
TAV_LLMRetStatus tav_llm_uninit(LLMContext handle);
TAV_LLMRetStatus tav_llm_run(LLMContext handle, TAV_LLMInput* input, TAV_LLMRunConfig* config, void* userdata);
TAV_LLMRetStatus tav_llm_reset(LLMContext handle);
TAV_LLMRetStatus tav_llm_break(LLMContext handle);
TAV_LLMRetStatus tav_llm_set_chat_template(LLMContext handle, const char* system_prompt, const char* prompt_prefix,
                                           const char* prompt_postfix);
TAV_LLMRetStatus tav_llm_set_chat_template_jinja(LLMContext handle, const char* jinja, const char* bos_token,
                                                 const char* eos_token);
// SDK library only. On success *out is null or the SDK's own template.
TAV_LLMRetStatus tav_llm_get_chat_template_jinja(LLMContext handle, char** out);
TAV_LLMRetStatus tav_llm_set_penalty_tokens(LLMContext handle, const int32_t* tokens, size_t count);
TAV_LLMRetStatus tav_llm_append_penalty_tokens(LLMContext handle, const int32_t* tokens, size_t count);
TAV_LLMRetStatus tav_llm_clear_penalty_tokens(LLMContext handle);
// SDK library only. On success with has_metadata non-zero *out is valid.
TAV_LLMRetStatus tav_llm_get_vision_metadata(LLMContext handle, TAV_VisionMetadataInfo* out);

#ifdef __cplusplus
}  // extern "C"

#include <cstddef>

// The SDK library was built for these layouts.
static_assert(sizeof(TAV_LLMRetStatus) == 4 && sizeof(TAV_LLMSamplingMode) == 4 && sizeof(TAV_LLMInputType) == 4 &&
              sizeof(TAV_LLMRunMode) == 4 && sizeof(TAV_LLMRunStatus) == 4);
static_assert(sizeof(TAV_LLMInitExtend) == 128);
static_assert(sizeof(TAV_LLMInitConfig) == 184);
static_assert(offsetof(TAV_LLMInitConfig, model_path) == 0);
static_assert(offsetof(TAV_LLMInitConfig, mmproj_path) == 8);
static_assert(offsetof(TAV_LLMInitConfig, sampling_mode) == 16);
static_assert(offsetof(TAV_LLMInitConfig, top_k) == 20);
static_assert(offsetof(TAV_LLMInitConfig, top_p) == 24);
static_assert(offsetof(TAV_LLMInitConfig, temperature) == 28);
static_assert(offsetof(TAV_LLMInitConfig, repeat_penalty) == 32);
static_assert(offsetof(TAV_LLMInitConfig, frequency_penalty) == 36);
static_assert(offsetof(TAV_LLMInitConfig, presence_penalty) == 40);
static_assert(offsetof(TAV_LLMInitConfig, repeat_window) == 44);
static_assert(offsetof(TAV_LLMInitConfig, min_repeat) == 48);
static_assert(offsetof(TAV_LLMInitConfig, repeat_max) == 52);
static_assert(offsetof(TAV_LLMInitConfig, init_extend) == 56);
static_assert(sizeof(TAV_LLMMultimodalInput) == 72);
static_assert(offsetof(TAV_LLMMultimodalInput, prompt) == 0);
static_assert(offsetof(TAV_LLMMultimodalInput, image_tensor) == 8);
static_assert(offsetof(TAV_LLMMultimodalInput, image_embed_size) == 16);
static_assert(offsetof(TAV_LLMMultimodalInput, n_image_tokens) == 20);
static_assert(offsetof(TAV_LLMMultimodalInput, n_image) == 24);
static_assert(offsetof(TAV_LLMMultimodalInput, image_width) == 28);
static_assert(offsetof(TAV_LLMMultimodalInput, image_height) == 32);
static_assert(offsetof(TAV_LLMMultimodalInput, mrope_width) == 36);
static_assert(offsetof(TAV_LLMMultimodalInput, mrope_height) == 40);
static_assert(offsetof(TAV_LLMMultimodalInput, img_start) == 48);
static_assert(offsetof(TAV_LLMMultimodalInput, img_end) == 56);
static_assert(offsetof(TAV_LLMMultimodalInput, img_content) == 64);
static_assert(sizeof(TAV_LLMInput) == 80);
static_assert(offsetof(TAV_LLMInput, input_type) == 0);
static_assert(offsetof(TAV_LLMInput, prompt_input) == 8);
static_assert(offsetof(TAV_LLMInput, multimodal_input) == 8);
static_assert(sizeof(TAV_LLMRunExtend) == 64);
static_assert(sizeof(TAV_LLMRunConfig) == 76);
static_assert(offsetof(TAV_LLMRunConfig, run_mode) == 0);
static_assert(offsetof(TAV_LLMRunConfig, retain_history) == 4);
static_assert(offsetof(TAV_LLMRunConfig, enable_think) == 8);
static_assert(offsetof(TAV_LLMRunConfig, run_extend) == 12);
static_assert(sizeof(TAV_LLMResult) == 16);
static_assert(offsetof(TAV_LLMResult, text) == 0);
static_assert(offsetof(TAV_LLMResult, token_id) == 8);
static_assert(sizeof(TAV_VisionMetadataInfo) == 140);
static_assert(offsetof(TAV_VisionMetadataInfo, projector_type) == 0);
static_assert(offsetof(TAV_VisionMetadataInfo, patch_size) == 64);
static_assert(offsetof(TAV_VisionMetadataInfo, proj_scale_factor) == 68);
static_assert(offsetof(TAV_VisionMetadataInfo, image_mean) == 72);
static_assert(offsetof(TAV_VisionMetadataInfo, image_std) == 84);
static_assert(offsetof(TAV_VisionMetadataInfo, spatial_merge_size) == 96);
static_assert(offsetof(TAV_VisionMetadataInfo, image_size) == 100);
static_assert(offsetof(TAV_VisionMetadataInfo, n_wa_pattern) == 104);
static_assert(offsetof(TAV_VisionMetadataInfo, embed_dim) == 108);
static_assert(offsetof(TAV_VisionMetadataInfo, has_class_embed) == 112);
static_assert(offsetof(TAV_VisionMetadataInfo, nx) == 116);
static_assert(offsetof(TAV_VisionMetadataInfo, ny) == 120);
static_assert(offsetof(TAV_VisionMetadataInfo, has_metadata) == 124);
static_assert(offsetof(TAV_VisionMetadataInfo, image_fmt) == 128);
static_assert(offsetof(TAV_VisionMetadataInfo, model_width) == 132);
static_assert(offsetof(TAV_VisionMetadataInfo, model_height) == 136);
#endif
