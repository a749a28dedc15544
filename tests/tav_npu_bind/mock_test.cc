// The mock SDK, reached through the dispatch table as the binding reaches it.
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_sdk/native_log.h"
#include "tav_npu_bind/llm_sdk.h"
#include "tav_npu_bind/sdk_dispatch.h"
#include "tav_npu_bind/sdk_header_c.h"

namespace tavllm::npu_bind {
namespace {

using testing::NativeLogLine;
using testing::NativeLogTail;

// Calls the mock SDK through the dispatch table returned by sdk(), as the binding does, and checks
// for each scenario the returned status, the callbacks made and the lines written to the native
// log. Seen holds one callback's text, id and status, and Recorder, passed as the run's userdata,
// collects them and can call break_run from inside a callback. Each MockCase runs in a loop that
// opens a NativeLogTail first, so only that case's log lines are compared, then releases any
// context the case created and expects exactly one uninit line. A second test runs a callback of
// the declared type written in C.
struct Seen {
  std::string text;
  int32_t id;
  TAV_LLMRunStatus status;
  bool operator==(const Seen&) const = default;
};

// What a run's callbacks see; `break_at` (1-based) calls tav_llm_break there.
struct Recorder {
  std::vector<Seen> seen;
  // The context is kept so the callback can break the same run and the loop can release it
  // afterwards.
  LLMContext ctx = nullptr;
  // 0 never matches, because seen holds at least one entry by the time it is compared.
  size_t break_at = 0;
};

void record(TAV_LLMResult* result, void* userdata, TAV_LLMRunStatus status) {
  // The userdata given to run is always a Recorder in these tests.
  auto* r = static_cast<Recorder*>(userdata);
  r->seen.push_back({result->text, result->token_id, status});
  // seen.size() is the 1-based number of the current callback, so break_at 3 breaks inside the
  // third.
  if (r->seen.size() == r->break_at) sdk().break_run(r->ctx);
}

// The mock's answer as the callbacks see it: mock_answer(3, false) gives "Hello", ", ", " world"
// with ids 0 to 2.
std::vector<Seen> mock_answer(size_t pieces, bool finish) {
  static const char* const kPieces[] = {"Hello", ", ", " world", "!", " This", " is",
                                        " a",    " mock", " LLM", " response", ".", "\n"};
  std::vector<Seen> out;
  for (size_t i = 0; i < pieces; ++i) out.push_back({kPieces[i], static_cast<int32_t>(i), TAV_LLM_RUN_NORMAL});
  if (finish) out.push_back({"", -1, TAV_LLM_RUN_FINISH});
  return out;
}

TAV_LLMInput prompt_input(const char* text) {
  TAV_LLMInput input{};
  input.input_type = TAV_LLM_INPUT_PROMPT;
  input.prompt_input = text;
  return input;
}

struct MockCase {
  const char* name;
  // Runs the scenario; returns the status of the call under test.
  std::function<TAV_LLMRetStatus(Recorder&)> act;
  // Most cases expect success, so only failing ones set status.
  TAV_LLMRetStatus status = TAV_LLM_Status_Success;
  std::vector<Seen> seen;
  std::vector<NativeLogLine> log;
};

LLMContext new_context(LLMResultCallback cb) {
  LLMContext ctx = nullptr;
  TAV_LLMInitConfig config{};
  config.model_path = "/models/m.bin";
  // A failed init is reported here; the context then stays null and the loop skips its release.
  EXPECT_EQ(sdk().init(&ctx, &config, cb), TAV_LLM_Status_Success);
  return ctx;
}

TEST(MockSdk, AnswersEveryCallAsDocumented) {
  const auto line = [](const char* tag, std::string msg) { return NativeLogLine{tag, "llm_core.cc", std::move(msg)}; };
  const std::vector<MockCase> cases = {
      {.name = "a full run: twelve pieces, then FINISH",
       .act = [](Recorder& r) {
         r.ctx = new_context(record);
         TAV_LLMInput in = prompt_input("hi");
         return sdk().run(r.ctx, &in, nullptr, &r);
       },
       .seen = mock_answer(12, true),
       .log = {line("DEBUG", "[mock] tav_llm_init: model_path=/models/m.bin"),
               line("DEBUG", "[mock] tav_llm_run: prompt=\"hi\"")}},
      {.name = "a break in the third callback ends the run after three pieces",
       .act = [](Recorder& r) {
         r.ctx = new_context(record);
         r.break_at = 3;
         TAV_LLMInput in = prompt_input("hi");
         return sdk().run(r.ctx, &in, nullptr, &r);
       },
       .seen = mock_answer(3, false),
       .log = {line("DEBUG", "[mock] tav_llm_init: model_path=/models/m.bin"),
               line("DEBUG", "[mock] tav_llm_run: prompt=\"hi\""), line("TRACE", "[mock] tav_llm_break (interrupt)"),
               line("INFO ", "[mock] interrupted after token3")}},
      {.name = "a break in the twelfth callback: no FINISH and no line",
       .act = [](Recorder& r) {
         r.ctx = new_context(record);
         r.break_at = 12;
         // A prompt input with a null text is logged as "(none)".
         TAV_LLMInput in = prompt_input(nullptr);
         return sdk().run(r.ctx, &in, nullptr, &r);
       },
       .seen = mock_answer(12, false),
       .log = {line("DEBUG", "[mock] tav_llm_init: model_path=/models/m.bin"),
               line("DEBUG", "[mock] tav_llm_run: prompt=\"(none)\""),
               line("TRACE", "[mock] tav_llm_break (interrupt)")}},
      {.name = "a break before the run has no effect on it",
       .act = [](Recorder& r) {
         r.ctx = new_context(record);
         sdk().break_run(r.ctx);
         // A null input is also logged as "(none)", and the break before it has no effect on this
         // run.
         return sdk().run(r.ctx, nullptr, nullptr, &r);
       },
       .seen = mock_answer(12, true),
       .log = {line("DEBUG", "[mock] tav_llm_init: model_path=/models/m.bin"),
               line("TRACE", "[mock] tav_llm_break (interrupt)"),
               line("DEBUG", "[mock] tav_llm_run: prompt=\"(none)\"")}},
      {.name = "a context without callback: the prompt, the warning, 1",
       .act = [](Recorder& r) {
         r.ctx = new_context(nullptr);
         TAV_LLMInput in{};
         // A multimodal input is logged as "(multimodal)" instead of its text.
         in.input_type = TAV_LLM_INPUT_MULTIMODAL;
         return sdk().run(r.ctx, &in, nullptr, &r);
       },
       .status = TAV_LLM_Status_Failed,
       .seen = {},
       .log = {line("DEBUG", "[mock] tav_llm_init: model_path=/models/m.bin"),
               line("DEBUG", "[mock] tav_llm_run: prompt=\"(multimodal)\""),
               line("WARN ", "[mock] WARNING: no callback registered!")}},
      {.name = "a run without context fails silently",
       .act = [](Recorder& r) { return sdk().run(nullptr, nullptr, nullptr, &r); },
       .status = TAV_LLM_Status_Failed,
       .seen = {},
       .log = {}},
      {.name = "init with a null record gives a usable context",
       .act = [](Recorder& r) {
         // A null init config still gives a context, logged with model_path=(null).
         EXPECT_EQ(sdk().init(&r.ctx, nullptr, record), TAV_LLM_Status_Success);
         EXPECT_NE(r.ctx, nullptr);
         return sdk().run(r.ctx, nullptr, nullptr, &r);
       },
       .seen = mock_answer(12, true),
       .log = {line("DEBUG", "[mock] tav_llm_init: model_path=(null)"),
               line("DEBUG", "[mock] tav_llm_run: prompt=\"(none)\"")}},
      {.name = "penalty tokens: null ids with count 5, then an empty append",
       .act = [](Recorder& r) {
         r.ctx = new_context(record);
         const int32_t ids[] = {1, 2};
         EXPECT_EQ(sdk().append_penalty_tokens(r.ctx, ids, 2), TAV_LLM_Status_Success);
         // A null id array with count 5 is accepted, and the log line has a blank after "count=".
         EXPECT_EQ(sdk().set_penalty_tokens(r.ctx, nullptr, 5), TAV_LLM_Status_Success);
         EXPECT_EQ(sdk().append_penalty_tokens(r.ctx, ids, 0), TAV_LLM_Status_Success);
         return sdk().clear_penalty_tokens(r.ctx);
       },
       .seen = {},
       .log = {line("DEBUG", "[mock] tav_llm_init: model_path=/models/m.bin"),
               line("TRACE", "[mock] tav_llm_append_penalty_tokens: count=2"),
               line("TRACE", "[mock] tav_llm_set_penalty_tokens: count= 5"),
               line("TRACE", "[mock] tav_llm_append_penalty_tokens: count=0"),
               line("TRACE", "[mock] tav_llm_clear_penalty_tokens")}},
      {.name = "templates: null texts show as empty; the Jinja template is not logged",
       .act = [](Recorder& r) {
         r.ctx = new_context(record);
         EXPECT_EQ(sdk().set_chat_template(r.ctx, "sys", nullptr, "post"), TAV_LLM_Status_Success);
         EXPECT_EQ(sdk().set_chat_template(r.ctx, "again", "pre", nullptr), TAV_LLM_Status_Success);
         // The Jinja call here has a null context yet succeeds and logs, and the template text
         // itself is not logged.
         return sdk().set_chat_template_jinja(nullptr, "{{ secret }}", "<s>", nullptr);
       },
       .seen = {},
       .log = {line("DEBUG", "[mock] tav_llm_init: model_path=/models/m.bin"),
               line("TRACE", "[mock] tav_llm_set_chat_template: system=\"sys\" prefix=\"\" postfix=\"post\""),
               line("TRACE", "[mock] tav_llm_set_chat_template: system=\"again\" prefix=\"pre\" postfix=\"\""),
               line("TRACE", "[mock] tav_llm_set_chat_template_jinja: jinja set, bos=\"<s>\" eos=\"\"")}},
      {.name = "uninit of null is silent; reset of null logs",
       .act = [](Recorder&) {
         // uninit of null succeeds and logs nothing, while reset of null logs its name.
         EXPECT_EQ(sdk().uninit(nullptr), TAV_LLM_Status_Success);
         return sdk().reset(nullptr);
       },
       .seen = {},
       .log = {line("TRACE", "[mock] tav_llm_reset")}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    NativeLogTail tail;
    Recorder r;
    EXPECT_EQ(cases[i].act(r), cases[i].status);
    EXPECT_EQ(r.seen, cases[i].seen);
    // had_context is read before the tail is consumed, so the release below uses the context the
    // case left.
    const bool had_context = r.ctx != nullptr;
    auto lines = tail.lines();
    EXPECT_EQ(lines, cases[i].log);
    if (had_context) {
      // A fresh tail keeps the uninit line out of the case's own log comparison.
      NativeLogTail after;
      EXPECT_EQ(sdk().uninit(r.ctx), TAV_LLM_Status_Success);
      EXPECT_EQ(after.lines(), (std::vector<NativeLogLine>{line("TRACE", "[mock] tav_llm_uninit")}));
    }
  }
}

// The callback's declared type, in C++ and in C (the header stays valid C):
// a callback written to it registers with tav_llm_init and sees the mock's
// twelve pieces and its finish.
static_assert(std::is_same_v<LLMResultCallback, void (*)(TAV_LLMResult*, void*, TAV_LLMRunStatus)>);

TEST(MockSdk, ACallbackOfTheDeclaredTypeWrittenInC) {
  // The tally counts the C callback's calls by status: NORMAL, FINISH and any other.
  SdkHeaderCTally tally{};
  // 0 means the C run completed.
  ASSERT_EQ(sdk_header_c_run(&tally), 0);
  EXPECT_EQ(tally.normal, 12);
  EXPECT_EQ(tally.finish, 1);
  EXPECT_EQ(tally.other, 0);
}

}  // namespace
}  // namespace tavllm::npu_bind
