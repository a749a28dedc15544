// TavLlmModelRuntime: the NPU implementation of the runtime contract.
//
// One runtime serves one model and owns one binding object (LLMSDK), which
// owns one SDK context. Construction does no native work: it only reads the
// tokenizer configuration named by `config->chat_format`. The first
// generation creates the binding and initialises the SDK; a later one whose
// initialisation signature differs un-initialises and initialises again,
// forgetting the stored conversation.
//
// State: the public members below are the runtime's interface. The
// generation in progress (under `lock`, its token callback included) writes
// them; between generations a caller (the benchmark's local runner) may
// clear `_previous_messages`, `stop_requested`, `generated_text` and
// `generated_token_count`, and read the times, `loop_detected`,
// `generated_text` and `generated_token_count`. Only `_previous_messages` may
// be read while a generation runs (see MessageSnapshot).
//
// Threads: `_ensure_ready` and `_callback` run only while `lock` is held by
// the generation. The SDK delivers the callbacks of one run one at a time,
// on the thread of the binding's run or on one of its own, always before the
// run returns.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/json.h"
#include "core/stream.h"
#include "core/types.h"
#include "engine_base/runtime.h"
#include "npu_engine/message_snapshot.h"
#include "tav_npu_bind/llmsdk.h"

namespace tavllm::npu_engine {

using engine::ModelConfig;
using npu_bind::LLMSDK;

// Makes the binding object; a factory returning null stands for a binding
// that could not be loaded.
using ClientFactory = std::function<std::unique_ptr<LLMSDK>()>;

// The settings an SDK initialisation depends on. Equal signatures need no
// re-initialisation. `loglevel` takes part in the comparison but is not
// passed to the SDK.
struct InitSignature {
  std::string sampling_mode;  // as configured; the binding interprets it
  int64_t top_k = 0;
  double top_p = 0.0;        // the request's, else the model's
  double temperature = 0.0;  // the request's, else the model's
  double repeat_penalty = 0.0;
  std::string loglevel;
  bool operator==(const InitSignature&) const = default;
};

// direct_run's arguments after `messages` and `user_data`: run()'s request
// parameters, then its own. Absent values mean "not given".
struct DirectRunOptions {
  StreamQueue* stream_queue = nullptr;  // must outlive the call
  std::optional<double> temperature{};
  std::optional<double> top_p{};
  std::optional<int64_t> max_tokens{};
  std::optional<engine::StopSpec> stop{};
  std::optional<std::vector<ChatCompletionTool>> tools{};
  std::optional<Json> tool_choice{};  // a text or a map
  std::optional<std::string> user_agent{};
  std::stop_token stop_token{};     // the caller's stop (engine::RunOptions)
  bool single_turn = false;         // store no conversation
  bool tool_hooks_enabled = true;   // rewrite tool results first
  Json template_kwargs = Json::object();  // must be a map (null refused)
  // Handed to the tool-call parser: an unusable block fails the call.
  bool exception = false;

  // run()'s parameters with direct_run's own defaults.
  static DirectRunOptions from(const engine::RunOptions& options);
};

// The repeat window given to every SDK initialisation.
inline constexpr int64_t kRepeatWindow = 150;

class TavLlmModelRuntime : public engine::BaseModelRuntime {
 public:
  // Throws what reading the tokenizer configuration throws, and TypeError for
  // a "chat_template" that is neither a text, null, nor a list of
  // {"name", "template"} entries with a "default" entry or a single entry.
  explicit TavLlmModelRuntime(std::shared_ptr<ModelConfig> config, ClientFactory client_factory = {});
  ~TavLlmModelRuntime() override;

  // The generation entry. Without skill routing (or without a first system
  // message): one direct_run with every argument as received. With it: the
  // tool results are rewritten once; a request that continues the stored
  // conversation from its second message on gets the stored first message
  // back in place (the caller's list changes) and one direct_run; otherwise
  // a single-turn routing pass decides: RoutedResponse for the cloud (also
  // whenever the settings say route_only), the request as it came, or the
  // chosen skill's SKILL.md text as the only system prompt. Takes no lock
  // itself: each direct_run takes `lock` for its own generation, so another
  // request may run between a routing pass and the final generation, and
  // RoutedResponse is never thrown with the lock held.
  // Throws what direct_run and the skills functions throw; a skill file that
  // cannot be read fails the request.
  engine::RuntimeResult run(std::vector<ChatMessage>& messages, const std::optional<std::string>& user_data,
                            const engine::RunOptions& options = {}) override;

  // One generation. Steps: tools normalised and tool results rewritten
  // (without the lock); then under `lock`: SDK readiness, continuation
  // check, image intake, prompt (Jinja template or built-in format; a new
  // chat resets the SDK context, forgets the stored conversation and sets
  // the SDK's template), per-run state, the SDK run, result assembly and,
  // unless single_turn, the stored conversation. Once the SDK run has
  // started, a final clause detaches `queue` and resets the SDK context
  // unless the model retains history, on success and on failure; a failure
  // there also forgets the stored conversation. A stop requested on
  // `options.stop_token` interrupts the SDK run (at its first token when
  // requested before the run began, as the SDK drops an interrupt made before
  // its run); the generation then returns what it produced before the stop.
  // Throws: TypeError for template_kwargs that is not a map, a bad
  // tool_choice or colliding template variables; HttpError 400 from the
  // prompt builders; the binding's, projectors' and tool-call parser's
  // errors; MissingComponentError without a binding; UserInterrupt.
  engine::RuntimeResult direct_run(std::vector<ChatMessage>& messages, const std::optional<std::string>& user_data,
                                   const DirectRunOptions& options = {});

  // The token handler registered with the binding. Decodes the piece on its
  // own (undecodable bytes dropped), streams it, cuts at stop sequences,
  // enforces max_tokens and the token-pair loop detector, interrupting the
  // SDK once per stop. O(1) amortised per token in the generated length.
  void _callback(const Result& payload, const std::any& _user_data, RunStatus status);

  // The signature of a request with these sampling values (absent: the
  // model's).
  InitSignature _signature(std::optional<double> temperature, std::optional<double> top_p) const;

  // Creates the binding on first use and (re)initialises the SDK when the
  // signature changed. Throws MissingComponentError without a binding, and
  // what init() or get_chat_template_jinja() throw (then the next call
  // initialises again, without uninit). An init that created no context
  // leaves the runtime uninitialised too, so the next request retries.
  // REQUIRES: `lock` held.
  void _ensure_ready(std::optional<double> temperature, std::optional<double> top_p);

  // The delta of `messages` beyond the stored conversation when `messages`
  // continues it (compared from position `skip` on), else nullopt. Reads one
  // snapshot of `_previous_messages`; needs no lock. Throws TypeError for a
  // stored or requested tool call that is not a map.
  std::optional<std::vector<ChatMessage>> _detect_continuation(const std::vector<ChatMessage>& messages,
                                                               int64_t skip = 0) const;

  // _detect_continuation against a snapshot the caller took (null: none).
  std::optional<std::vector<ChatMessage>> detect_continuation_in(
      const std::shared_ptr<const MessageSnapshot::List>& previous, const std::vector<ChatMessage>& messages,
      int64_t skip) const;

  // The routing of a request whose first message's role is exactly "system",
  // when the model's settings enable skill routing; nullopt otherwise. Any
  // such request gets one, with or without a skills section or path.
  std::optional<RoutingConfig> _process_skill_workaround(const std::vector<ChatMessage>& messages) const;

  // Canonical text of a tool-call list: argument texts re-serialised with
  // sorted keys, then the list with sorted keys and ASCII only. nullopt for
  // nullopt; TypeError for a value that is not a list or an item that is not
  // a map.
  static std::optional<std::string> _normalize_tool_calls_for_comparison(const std::optional<Json>& tool_calls);

  // (Members from here on are the runtime's state, in the order they are
  // set at construction.)
 private:
  ClientFactory client_factory_;

 public:
  // The caller's stream queue during one generation; not owned.
  StreamQueue* queue = nullptr;
  std::optional<InitSignature> current_signature;
  bool initialized = false;
  std::string generated_text;
  int64_t generated_token_count = 0;
  std::vector<std::string> stop_sequences;  // non-empty, without repeats
  std::optional<int64_t> max_tokens;
  bool stop_requested = false;
  std::stop_token stop_token;  // the running generation's (DirectRunOptions)
  MessageSnapshot _previous_messages;
  Json _tokenizer_config;
  std::string _chat_template_str;
  // Monotonic clock, seconds; 0 while unset.
  double prefill_start = 0.0;
  double prefill_end = 0.0;
  double decode_end = 0.0;
  std::unordered_set<int64_t> _loop_detector;  // opening ids currently open
  bool loop_detected = false;

  // Declared last so it is destroyed first: the binding may still call
  // _callback while it un-initialises.
  std::unique_ptr<LLMSDK> client;
};

// Seconds on the monotonic clock.
double monotonic_seconds();

// The chat template text of a tokenizer configuration ("" when none).
std::string chat_template_of(const Json& tokenizer_config);

}  // namespace tavllm::npu_engine
