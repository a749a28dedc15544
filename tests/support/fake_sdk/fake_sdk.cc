/*
 * Implements the FakeSdk as static entry points in FakeEntry, each of which finds the one live
 * FakeSdk through a process-wide atomic pointer, logs a copy of its arguments and returns the
 * scripted status. init allocates a Handle holding the result callback and registers it in
 * handles_, and uninit deletes and unregisters it. run and break_run look the context up among
 * handles_ and fail on an unknown one. run takes the next queued script or the default pieces and
 * feeds them to the handle's callback, and it can park after block_after pieces until break_run
 * sets the handle's flag and notifies changed_.
 */
#include "support/fake_sdk/fake_sdk.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace tavllm::testing {

// The object an LLMContext points at: the callback from init and the break flag, which is atomic
// because break_run may set it from another thread while deliver polls it.
struct FakeSdk::Handle {
  LLMResultCallback callback = nullptr;
  std::atomic<bool> interrupted{false};
};

namespace {

// Holds the live FakeSdk or null; every entry point returns TAV_LLM_Status_Failed when it is null,
// without logging anything.
std::atomic<FakeSdk*>& current() {
  static std::atomic<FakeSdk*> fake{nullptr};
  return fake;
}

// Copies a C string into the log so it outlives the caller's buffer; a null pointer becomes
// nullopt, which keeps it apart from an empty text.
std::optional<std::string> text_of(const char* p) {
  return p == nullptr ? std::nullopt : std::optional<std::string>(p);
}

}  // namespace

// Declared a friend of FakeSdk, so these static functions, which are the C entry points, can reach
// the fake's private mutex, handles and counters.
struct FakeEntry {
  static FakeSdk* fake() { return current().load(); }

  // The context is stored as an integer, so the record keeps only its identity.
  static FakeCall call(const char* function, LLMContext context) {
    FakeCall c;
    c.function = function;
    c.context = reinterpret_cast<uintptr_t>(context);
    return c;
  }

  // Returns the handle only if init created it and uninit has not freed it, so a stale or foreign
  // pointer yields null rather than being dereferenced; the lock ends before the caller uses the
  // pointer.
  static FakeSdk::Handle* handle(FakeSdk& f, LLMContext context) {
    std::lock_guard<std::mutex> lock(f.mutex_);
    auto it = std::find(f.handles_.begin(), f.handles_.end(), static_cast<FakeSdk::Handle*>(context));
    return it == f.handles_.end() ? nullptr : *it;
  }

  // The call is logged even when no handle is made; with init_leaves_no_handle or a null out, *out
  // is left untouched, the logged context stays 0 and init_status is still returned.
  static TAV_LLMRetStatus init(LLMContext* out, TAV_LLMInitConfig* config, LLMResultCallback callback) {
    FakeSdk* f = fake();
    if (f == nullptr) return TAV_LLM_Status_Failed;
    FakeCall c = call("init", nullptr);
    if (config != nullptr) {
      c.init_config = *config;
      c.texts = {text_of(config->model_path), text_of(config->mmproj_path)};
    }
    c.callback_set = callback != nullptr;
    if (!f->init_leaves_no_handle && out != nullptr) {
      auto* h = new FakeSdk::Handle();
      h->callback = callback;
      {
        std::lock_guard<std::mutex> lock(f->mutex_);
        f->handles_.push_back(h);
      }
      *out = h;
      c.context = reinterpret_cast<uintptr_t>(h);
    }
    f->log(std::move(c));
    return f->init_status;
  }

  // Logs first, then deletes the handle only if it is registered, so an unknown or already freed
  // context is recorded and ignored instead of deleted twice.
  static TAV_LLMRetStatus uninit(LLMContext context) {
    FakeSdk* f = fake();
    if (f == nullptr) return TAV_LLM_Status_Failed;
    f->log(call("uninit", context));
    std::lock_guard<std::mutex> lock(f->mutex_);
    auto it = std::find(f->handles_.begin(), f->handles_.end(), static_cast<FakeSdk::Handle*>(context));
    if (it != f->handles_.end()) {
      delete *it;
      f->handles_.erase(it);
    }
    return f->uninit_status;
  }

  // For piece k the callback runs first; the run blocks only when block_after equals k + 1, the
  // count delivered so far. For example, block_after 3 blocks after the third callback, while 0 or
  // a value past the end never blocks. The interrupted check follows every piece, so a break made
  // from inside the callback ends the run after that piece.
  static void deliver(FakeSdk& f, FakeSdk::Handle& h, void* userdata, const std::vector<FakePiece>& pieces) {
    for (size_t k = 0; k < pieces.size(); ++k) {
      const FakePiece& piece = pieces[k];
      TAV_LLMResult result{};
      // The text pointer refers into the run's local copy of the pieces and is valid only during
      // the callback.
      result.text = piece.bytes ? piece.bytes->c_str() : nullptr;
      result.token_id = piece.id;
      if (h.callback != nullptr) h.callback(&result, userdata, static_cast<TAV_LLMRunStatus>(piece.status));
      if (f.block_after && *f.block_after == k + 1) {
        std::unique_lock<std::mutex> lock(f.mutex_);
        f.blocked_ = true;
        f.changed_.notify_all();
        // The predicate guards against spurious wakeups; on a 60 s timeout blocked_ is cleared
        // and, with no break, the remaining pieces are still delivered.
        f.changed_.wait_for(lock, std::chrono::seconds(60), [&] { return h.interrupted.load(); });
        f.blocked_ = false;
      }
      if (h.interrupted.load()) return;
    }
  }

  // The call is logged before the handle check, so a run on an unknown context is recorded and
  // returns Failed without delivering anything.
  static TAV_LLMRetStatus run(LLMContext context, TAV_LLMInput* input, TAV_LLMRunConfig* config, void* userdata) {
    FakeSdk* f = fake();
    if (f == nullptr) return TAV_LLM_Status_Failed;
    FakeCall c = call("run", context);
    if (input != nullptr) {
      c.input = *input;
      if (input->input_type == TAV_LLM_INPUT_PROMPT) {
        c.texts = {text_of(input->prompt_input)};
      } else {
        const TAV_LLMMultimodalInput& m = input->multimodal_input;
        c.texts = {text_of(m.prompt), text_of(m.img_start), text_of(m.img_end), text_of(m.img_content)};
        c.image = m.image_tensor;
        // The first value is read now, while the caller's buffer is known to be alive.
        if (m.image_tensor != nullptr) c.image_first = m.image_tensor[0];
      }
    }
    if (config != nullptr) c.run_config = *config;
    c.userdata = reinterpret_cast<uintptr_t>(userdata);
    f->log(std::move(c));
    FakeSdk::Handle* h = handle(*f, context);
    if (h == nullptr) return TAV_LLM_Status_Failed;
    // compare_exchange_weak reloads seen on failure, so the loop ends once the stored maximum is
    // at least active. For example, two overlapping runs make active 2 and raise the maximum from
    // 1 to 2.
    const size_t active = ++f->active_runs_;
    size_t seen = f->max_active_runs_.load();
    while (active > seen && !f->max_active_runs_.compare_exchange_weak(seen, active)) {
    }
    // Decrements active_runs_ on every return from here on.
    struct Leave {
      std::atomic<size_t>& n;
      ~Leave() { --n; }
    } leave{f->active_runs_};
    // Clears a break left over from an earlier run on the same handle.
    h->interrupted.store(false);
    std::vector<FakePiece> pieces;
    {
      std::lock_guard<std::mutex> lock(f->mutex_);
      // Queued scripts are used first in, first out; once they run out, every run copies the same
      // default pieces.
      if (f->run_scripts.empty()) {
        pieces = f->pieces;
      } else {
        pieces = std::move(f->run_scripts.front());
        f->run_scripts.pop_front();
      }
    }
    // The worker captures by reference and is joined at once, so the callback runs on another
    // thread, yet run still returns only after the last piece.
    if (f->own_thread) {
      std::thread worker([&] { deliver(*f, *h, userdata, pieces); });
      worker.join();
    } else {
      deliver(*f, *h, userdata, pieces);
    }
    return f->run_status;
  }

  // Only logs; it has no effect on handles or scripts.
  static TAV_LLMRetStatus reset(LLMContext context) {
    FakeSdk* f = fake();
    if (f == nullptr) return TAV_LLM_Status_Failed;
    f->log(call("reset", context));
    return f->reset_status;
  }

  static TAV_LLMRetStatus break_run(LLMContext context) {
    FakeSdk* f = fake();
    if (f == nullptr) return TAV_LLM_Status_Failed;
    f->log(call("break", context));
    // The flag is set under mutex_ so a run waiting in deliver cannot check the predicate and then
    // miss this notify. An unknown context is logged and still returns break_status.
    if (FakeSdk::Handle* h = handle(*f, context)) {
      std::lock_guard<std::mutex> lock(f->mutex_);
      h->interrupted.store(true);
      f->changed_.notify_all();
    }
    return f->break_status;
  }

  static TAV_LLMRetStatus set_chat_template(LLMContext context, const char* a, const char* b, const char* c3) {
    FakeSdk* f = fake();
    if (f == nullptr) return TAV_LLM_Status_Failed;
    FakeCall c = call("set_chat_template", context);
    c.texts = {text_of(a), text_of(b), text_of(c3)};
    f->log(std::move(c));
    return f->template_status;
  }

  static TAV_LLMRetStatus set_chat_template_jinja(LLMContext context, const char* a, const char* b, const char* c3) {
    FakeSdk* f = fake();
    if (f == nullptr) return TAV_LLM_Status_Failed;
    FakeCall c = call("set_chat_template_jinja", context);
    c.texts = {text_of(a), text_of(b), text_of(c3)};
    f->log(std::move(c));
    return f->template_status;
  }

  static TAV_LLMRetStatus get_chat_template_jinja(LLMContext context, char** out) {
    FakeSdk* f = fake();
    if (f == nullptr) return TAV_LLM_Status_Failed;
    f->log(call("get_chat_template_jinja", context));
    // Hands out the fake's own buffer, which stays valid while jinja_template is unchanged and the
    // fake is alive.
    if (f->jinja_template && out != nullptr) *out = f->jinja_template->data();
    return f->jinja_status;
  }

  // count is logged as given, but tokens are copied only from a non-null pointer, so a null
  // pointer with a nonzero count is recorded without being read.
  static FakeCall penalty_call(const char* function, LLMContext context, const int32_t* tokens, size_t count) {
    FakeCall c = call(function, context);
    c.tokens_null = tokens == nullptr;
    c.count = count;
    if (tokens != nullptr) c.tokens.assign(tokens, tokens + count);
    return c;
  }

  static TAV_LLMRetStatus set_penalty_tokens(LLMContext context, const int32_t* tokens, size_t count) {
    FakeSdk* f = fake();
    if (f == nullptr) return TAV_LLM_Status_Failed;
    f->log(penalty_call("set_penalty_tokens", context, tokens, count));
    return f->penalty_status;
  }

  static TAV_LLMRetStatus append_penalty_tokens(LLMContext context, const int32_t* tokens, size_t count) {
    FakeSdk* f = fake();
    if (f == nullptr) return TAV_LLM_Status_Failed;
    f->log(penalty_call("append_penalty_tokens", context, tokens, count));
    return f->penalty_status;
  }

  static TAV_LLMRetStatus clear_penalty_tokens(LLMContext context) {
    FakeSdk* f = fake();
    if (f == nullptr) return TAV_LLM_Status_Failed;
    f->log(call("clear_penalty_tokens", context));
    return f->penalty_status;
  }

  static TAV_LLMRetStatus get_vision_metadata(LLMContext context, TAV_VisionMetadataInfo* out) {
    FakeSdk* f = fake();
    if (f == nullptr) return TAV_LLM_Status_Failed;
    f->log(call("get_vision_metadata", context));
    if (f->vision_metadata && out != nullptr) *out = *f->vision_metadata;
    return f->vision_status;
  }
};

// Aggregate initialisation is positional, so this order must match the field order of
// npu_bind::SdkTable.
const npu_bind::SdkTable& FakeSdk::table() {
  static const npu_bind::SdkTable t{
      &FakeEntry::init,
      &FakeEntry::uninit,
      &FakeEntry::run,
      &FakeEntry::reset,
      &FakeEntry::break_run,
      &FakeEntry::set_chat_template,
      &FakeEntry::set_chat_template_jinja,
      &FakeEntry::get_chat_template_jinja,
      &FakeEntry::set_penalty_tokens,
      &FakeEntry::append_penalty_tokens,
      &FakeEntry::clear_penalty_tokens,
      &FakeEntry::get_vision_metadata,
  };
  return t;
}

// Publishes this fake before installing the override, so a call arriving through the dispatch
// already finds it.
FakeSdk::FakeSdk(Install install) {
  current().store(this);
  if (install == Install::kOverride) override_.emplace(table());
}

// The override goes before the pointer is cleared. Handles that were never uninitialised are freed
// here, so any contexts still held by callers dangle afterwards.
FakeSdk::~FakeSdk() {
  override_.reset();
  current().store(nullptr);
  for (Handle* h : handles_) delete h;
}

// Twelve NORMAL pieces with ids 0 to 11, then a FINISH piece with id -1.
std::vector<FakePiece> FakeSdk::mock_pieces() {
  static const char* const kPieces[] = {"Hello", ", ", " world", "!", " This", " is",
                                        " a",    " mock", " LLM", " response", ".", "\n"};
  std::vector<FakePiece> out;
  for (int i = 0; i < 12; ++i) out.push_back({kPieces[i], i, TAV_LLM_RUN_NORMAL});
  out.push_back({"", -1, TAV_LLM_RUN_FINISH});
  return out;
}

void FakeSdk::log(FakeCall call) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(std::move(call));
}

// Returns a copy made under the lock, so a test can read the log while runs on other threads keep
// adding to it.
std::vector<FakeCall> FakeSdk::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::vector<std::string> FakeSdk::call_names() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> names;
  for (const FakeCall& c : calls_) names.push_back(c.function);
  return names;
}

void FakeSdk::clear_calls() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
}

// Returns true once blocked_ is set. blocked_ is cleared when the run resumes, so a call made
// after that waits for the next block.
bool FakeSdk::wait_until_blocked() {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::seconds(60), [this] { return blocked_; });
}

size_t FakeSdk::live_contexts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return handles_.size();
}

}  // namespace tavllm::testing
