// A scriptable fake of the NPU SDK, the one fake of every NPU test.
//
// A FakeSdk answers the binding's twelve SDK entry points. By default it
// installs itself through the binding's dispatch override while alive;
// FakeSdk(Install::kNone) leaves the dispatch alone, for binaries that link
// the thin library with the real tav_llm_* names (it forwards to whichever
// FakeSdk is alive). One FakeSdk at a time.
//
// Runs deliver the scripted pieces in order, on the caller's thread or on a
// thread of the fake's own that is joined before the run returns. A break
// (from the callback or another thread) ends the run after the current
// piece. Every call is logged with its arguments copied.
//
// Thread safety: set the script before a run starts; the log and the break
// may be used from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tav_npu_bind/llm_sdk.h"
#include "tav_npu_bind/sdk_dispatch.h"

namespace tavllm::testing {

// One callback of a scripted run.
struct FakePiece {
  std::optional<std::string> bytes;  // nullopt: a null text pointer
  int32_t id = 0;
  int status = TAV_LLM_RUN_NORMAL;  // raw C value, so unknown statuses can be sent
};

// One logged SDK call. Pointers are copied as texts (nullopt = null).
struct FakeCall {
  std::string function;  // the SDK name without "tav_llm_": "init", "run", ...
  uintptr_t context = 0;
  std::vector<std::optional<std::string>> texts;  // text arguments in order
  // init
  std::optional<TAV_LLMInitConfig> init_config;  // pointer members not valid after the call
  bool callback_set = false;
  // run
  std::optional<TAV_LLMInput> input;  // pointer members not valid after the call
  std::optional<TAV_LLMRunConfig> run_config;
  uintptr_t userdata = 0;
  const float* image = nullptr;  // the image pointer as passed
  std::optional<float> image_first;  // the image's first value, read during the call
  // penalty tokens
  bool tokens_null = false;
  std::vector<int32_t> tokens;
  size_t count = 0;
};

class FakeSdk {
 public:
  enum class Install { kOverride, kNone };
  explicit FakeSdk(Install install = Install::kOverride);
  ~FakeSdk();
  FakeSdk(const FakeSdk&) = delete;
  FakeSdk& operator=(const FakeSdk&) = delete;

  // --- script ---
  std::vector<FakePiece> pieces;  // every run delivers these...
  // ...unless scripts are queued here: each run takes the next one.
  std::deque<std::vector<FakePiece>> run_scripts;
  bool own_thread = false;        // deliver on a thread of the fake's own
  // After this many pieces the run waits for a break (wait_until_blocked()
  // tells when it does), then ends.
  std::optional<size_t> block_after;
  bool init_leaves_no_handle = false;  // init writes no handle
  TAV_LLMRetStatus init_status = TAV_LLM_Status_Success;
  TAV_LLMRetStatus uninit_status = TAV_LLM_Status_Success;
  TAV_LLMRetStatus run_status = TAV_LLM_Status_Success;
  TAV_LLMRetStatus reset_status = TAV_LLM_Status_Success;
  TAV_LLMRetStatus break_status = TAV_LLM_Status_Success;
  TAV_LLMRetStatus template_status = TAV_LLM_Status_Success;
  TAV_LLMRetStatus penalty_status = TAV_LLM_Status_Success;
  // get_chat_template_jinja: the status and the text handed out (nullopt:
  // the out pointer is left as it is).
  TAV_LLMRetStatus jinja_status = TAV_LLM_Status_Success;
  std::optional<std::string> jinja_template;
  // get_vision_metadata: the status and the record written (nullopt: the
  // record is left as it is).
  TAV_LLMRetStatus vision_status = TAV_LLM_Status_Success;
  std::optional<TAV_VisionMetadataInfo> vision_metadata;

  // The classic twelve-piece answer of the mock, then FINISH.
  static std::vector<FakePiece> mock_pieces();

  // --- observation ---
  std::vector<FakeCall> calls() const;
  std::vector<std::string> call_names() const;
  void clear_calls();
  // Waits (up to 60 s) until a run blocks at block_after; false on timeout.
  bool wait_until_blocked();
  // Handles created and not yet uninitialised.
  size_t live_contexts() const;
  // The most runs that were inside the fake's run at one time.
  size_t max_concurrent_runs() const { return max_active_runs_.load(); }

  // The entry points, for the thin library with the real names.
  static const npu_bind::SdkTable& table();

 private:
  struct Handle;
  struct Impl;
  friend struct FakeEntry;
  void log(FakeCall call);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<FakeCall> calls_;
  bool blocked_ = false;
  std::vector<Handle*> handles_;
  std::optional<npu_bind::SdkTableOverride> override_;
  std::atomic<size_t> active_runs_{0};
  std::atomic<size_t> max_active_runs_{0};
};

}  // namespace tavllm::testing
