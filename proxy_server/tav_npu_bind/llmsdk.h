// LLMSDK: the binding object through which the NPU runtime drives the SDK.
//
// One object owns at most one SDK context at a time, from init() to uninit()
// or its destruction. It is neither copyable nor movable: the SDK holds its
// address as the user data of every run. Construction touches nothing native;
// every SDK call goes through the dispatch table (sdk_dispatch.h).
//
// Failures:
//   - operations that need a context throw RuntimeStateError
//     "LLMSDK has not been initialized – call init() first" without one;
//     uninit() (SUCCESS) and get_chat_template_jinja() (nullopt) do not;
//   - SDK statuses come back as RetStatus (0 SUCCESS, anything else FAILED),
//     never thrown;
//   - argument errors (TypeError, ValueError, OverflowError, IndexError) are
//     thrown before anything changes or any SDK call is made.
//
// Threads: the object has no lock; its users serialise its operations (the
// NPU runtime holds its generation lock). interrupt() is the one call made
// while run() is blocked in the SDK, from the token handler or another
// thread. The SDK delivers a run's callbacks one at a time, on the thread of
// run() or on a thread of its own, always before tav_llm_run returns; the
// bridge relies on that and takes no lock.
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/image.h"
#include "core/json.h"
#include "core/types.h"
#include "tav_npu_bind/llm_sdk.h"

namespace tavllm::npu_bind {

// The token handler: (token, the run's user data, status). Called once per
// SDK callback, on the thread the SDK calls back on, before run() returns.
using TokenHandler = std::function<void(const Result&, const std::any&, RunStatus)>;

// What run() returns.
struct SdkRunResult {
  std::string text;  // all pieces joined, then decoded (ill-formed UTF-8 -> U+FFFD)
  std::vector<int> token_ids;  // one per callback, the final one included
  RunStatus status = RunStatus::ERROR;  // of the last callback; ERROR without any
  int64_t token_count = 0;  // number of callbacks
  bool operator==(const SdkRunResult&) const = default;
};

// init() arguments after model_path, in order, with their defaults.
// Integers arrive as int64_t and must fit 32 bits (OverflowError).
struct LLMSDKInitOptions {
  TokenHandler on_token{};
  // A SamplingMode, a name ("top_p", " TOP_K ", ...; trimmed, lower-cased)
  // or a number 0..2.
  std::variant<SamplingMode, std::string, int64_t> sampling_mode = SamplingMode::ARG_MAX;
  int64_t top_k = 3;
  double top_p = 0.9;  // narrowed to float
  double temperature = 1.0;
  double repeat_penalty = 1.1;
  double frequency_penalty = 0.0;
  double presence_penalty = 0.0;
  int64_t repeat_window = 0;  // passed as its 32-bit pattern
  std::optional<std::string> mmproj_path = "";
};

// run() arguments, in order, with their defaults.
struct LLMSDKRunOptions {
  std::optional<std::string> prompt_input = "";  // null or "" -> null prompt
  RunMode run_mode = RunMode::GENERATE;
  int64_t retain_history = 0;  // must fit int32
  int64_t enable_think = 0;    // must fit int32
  std::any userdata{};         // handed to the token handler
  // Only the first image is sent, by address: it must stay alive and
  // unchanged until run() returns. Empty: a text-only run.
  std::span<const FloatTensor> images{};
  std::optional<std::string> img_start = "<|vision_start|>";
  std::optional<std::string> img_end = "<|vision_end|>";
  std::optional<std::string> img_content = "<|image_pad|>";
};

class LLMSDK {
 public:
  // Declared outside the class (a default argument cannot use a nested
  // struct's member initialisers); the names read LLMSDK::InitOptions.
  using InitOptions = LLMSDKInitOptions;
  using RunOptions = LLMSDKRunOptions;

  LLMSDK();
  // Uninitialises a held context (its status is not looked at).
  ~LLMSDK();
  LLMSDK(const LLMSDK&) = delete;
  LLMSDK& operator=(const LLMSDK&) = delete;
  LLMSDK(LLMSDK&&) = delete;
  LLMSDK& operator=(LLMSDK&&) = delete;

  // Creates a context (releasing a held one first) and registers the bridge.
  // Null or "" model/projector paths reach the SDK as null. A non-empty
  // mmproj_path sets mmproj_model() for good, before the SDK call. The handle
  // the SDK leaves is stored whatever the status. With mmproj_model() and a
  // context, the SDK's vision metadata replaces vision_metadata() when it
  // reports some. Throws ValueError for an unknown sampling mode and
  // OverflowError for top_k / repeat_window outside int32, with nothing
  // changed; DecodingError for a projector type that is not UTF-8, after the
  // new context has been stored.
  RetStatus init(const std::optional<std::string>& model_path, InitOptions options = {});
  // SUCCESS without a context; otherwise releases it (no context afterwards,
  // whatever the status) and forgets the handler and user data.
  RetStatus uninit();
  // Forgets the SDK's conversation.
  RetStatus reset();
  // Asks a running generation to stop soon; safe from the token handler and
  // from another thread while run() blocks.
  RetStatus interrupt();

  // The held handle's value, nullopt without a context.
  std::optional<uintptr_t> context() const;
  // The 15-entry metadata map of the vision projector (empty without one).
  const Json& vision_metadata() const { return _vision_metadata; }
  bool mmproj_model() const { return _mmproj_model; }

  // Templates. Each text reaches the SDK as a null pointer when null or "",
  // else as a NUL-terminated copy; so "\0" arrives as a non-null empty string.
  RetStatus set_chat_template(const std::optional<std::string>& system_prompt,
                              const std::optional<std::string>& prompt_prefix,
                              const std::optional<std::string>& prompt_postfix);
  RetStatus set_chat_template_jinja(const std::optional<std::string>& jinja,
                                    const std::optional<std::string>& bos_token = "",
                                    const std::optional<std::string>& eos_token = "");
  // The SDK's Jinja template (copied, never freed); nullopt without a context
  // or when the SDK has none. DecodingError when it is not UTF-8.
  std::optional<std::string> get_chat_template_jinja();

  // Penalty tokens: `tokens` must be a JSON list (TypeError naming `tokens`,
  // checked before the context); numbers are truncated toward zero and must
  // fit int32 (OverflowError), others are a TypeError; nothing reaches the
  // SDK on failure. [] passes a null pointer and count 0.
  RetStatus set_penalty_tokens(const Json& tokens);
  RetStatus append_penalty_tokens(const Json& tokens);
  RetStatus clear_penalty_tokens();

  // One generation; blocks until the SDK's run returns. Checks in order:
  // retain_history / enable_think fit int32 (OverflowError); a context;
  // with images: mmproj_model() (RuntimeStateError), the first image 3-D
  // (ValueError), no zero dimension (IndexError), 3 channels (dimension 0,
  // or 2 when the metadata's image_fmt is 0) and data matching the shape
  // (ValueError), image texts not null (TypeError naming the argument).
  // Throws UserInterrupt after the SDK returns once _signal_handler() ran.
  SdkRunResult run(const RunOptions& options = {});

  // For a host that handles the user's interrupt signal: call it from a
  // normal thread (never from a signal handler; the library installs none).
  // Marks the object, then interrupts the SDK (RuntimeStateError without a
  // context, flag unchanged): the run it interrupts, every later callback
  // and every later run() end with UserInterrupt.
  void _signal_handler();

 private:
  friend void bridge_callback(TAV_LLMResult* result, void* userdata, TAV_LLMRunStatus status);
  void require_context() const;
  RetStatus penalty_call(const Json& tokens, bool append);

  LLMContext _context = nullptr;
  TokenHandler _on_token{};
  std::any _userdata{};
  std::vector<std::string> _result_texts;
  std::vector<int> _result_token_ids;
  std::optional<RunStatus> _result_last_status;
  std::atomic<bool> _signal_interrupt{false};
  Json _vision_metadata = Json::object();
  bool _mmproj_model = false;
};

}  // namespace tavllm::npu_bind

// The SDK token callback that init() registers. Never throws: a failure is
// written to standard error and the SDK's run carries on.
extern "C" void _callback_bridge(TAV_LLMResult* result, void* userdata, TAV_LLMRunStatus status) noexcept;
