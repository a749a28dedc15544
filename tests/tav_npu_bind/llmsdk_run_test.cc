// LLMSDK::run and the callback bridge, on the mock and on the fake SDK.
#include <gtest/gtest.h>

#include <cstdint>

#include "core/errors.h"
#include "support/fake_sdk/fake_sdk.h"
#include "tav_npu_bind/llmsdk.h"
#include "tav_npu_bind/messages.h"

namespace tavllm::npu_bind {
namespace {

using testing::FakePiece;
using testing::FakeSdk;

// Checks how LLMSDK::run turns the SDK's per-token callbacks into an SdkRunResult: the joined
// text, the token ids, the last status and the number of callbacks. Tests without a FakeSdk run
// against the mock's fixed answer of twelve pieces and a finish. The LlmsdkRun fixture holds a
// FakeSdk whose scripted pieces and recorded calls show what the bridge passes to the SDK and what
// it builds from the SDK's callbacks. Call records what each on_token handler saw, so handler
// traffic and the returned result are compared separately. Refused arguments must throw before any
// SDK call is recorded.
struct Call {
  std::string text;
  int id;
  RunStatus status;
  bool operator==(const Call&) const = default;
};

// The mock's pieces joined: "Hello" + ", " + " world" + ... (two blanks
// after the comma).
const std::string kMockText = "Hello,  world! This is a mock LLM response.\n";

// Ids 0..n-1, then -1 for the finish callback when finish is set: mock_ids(3, false) is {0, 1, 2},
// and mock_ids(12, true) has 13 entries ending in -1.
std::vector<int> mock_ids(int n, bool finish) {
  std::vector<int> ids;
  for (int i = 0; i < n; ++i) ids.push_back(i);
  if (finish) ids.push_back(-1);
  return ids;
}

// Thirteen callbacks are the twelve text pieces plus the finish callback, which has empty text and
// id -1.
TEST(LlmsdkRunOnMock, ThirteenCallbacksAndTheWholeAnswer) {
  LLMSDK sdk;
  std::vector<Call> calls;
  std::vector<std::string> userdata;
  sdk.init("/m", {.on_token = [&](const Result& r, const std::any& u, RunStatus s) {
                    calls.push_back({r.text, r.token_id, s});
                    userdata.push_back(std::any_cast<std::string>(u));
                  }});
  // The request's userdata reaches every handler call unchanged, as the std::any given to run.
  const SdkRunResult result = sdk.run({.prompt_input = "hi", .userdata = std::string("req-1")});
  // The result holds the joined text, every id including the finish -1, the status of the last
  // callback and the callback count.
  EXPECT_EQ(result, (SdkRunResult{kMockText, mock_ids(12, true), RunStatus::FINISH, 13}));
  ASSERT_EQ(calls.size(), 13u);
  EXPECT_EQ(calls[0], (Call{"Hello", 0, RunStatus::NORMAL}));
  EXPECT_EQ(calls[12], (Call{"", -1, RunStatus::FINISH}));
  EXPECT_EQ(userdata, std::vector<std::string>(13, "req-1"));

  // An LLMSDK with no on_token handler still returns the same result, so the result is built by
  // the bridge whether or not a handler exists.
  LLMSDK silent;
  silent.init("/m");
  EXPECT_EQ(silent.run(), result);
}

TEST(LlmsdkRunOnMock, HandlerInterruptsAtTheThirdToken) {
  LLMSDK sdk;
  int n = 0;
  sdk.init("/m", {.on_token = [&](const Result&, const std::any&, RunStatus) {
                    // interrupt is called from inside the third callback, on the same object that
                    // is running.
                    if (++n == 3) sdk.interrupt();
                  }});
  // Only the first three pieces are joined ("Hello" + ", " + " world"); no finish id is recorded,
  // and the status is NORMAL because that was the last callback's status.
  EXPECT_EQ(sdk.run(), (SdkRunResult{"Hello,  world", mock_ids(3, false), RunStatus::NORMAL, 3}));
}

// A handler that throws is reported on standard error for each callback, and the bridge still
// records every piece, so the result equals a normal run's.
TEST(LlmsdkRunOnMock, FailingHandlerIsReportedAndTheRunCompletes) {
  LLMSDK sdk;
  sdk.init("/m", {.on_token = [](const Result&, const std::any&, RunStatus) { throw ValueError("handler broke"); }});
  ::testing::internal::CaptureStderr();
  const SdkRunResult result = sdk.run();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(result, (SdkRunResult{kMockText, mock_ids(12, true), RunStatus::FINISH, 13}));
  // Each report is the bridge-failure message, a newline, then the exception's type name and text.
  std::string one = std::string(messages::kBridgeFailure) + "\nValueError: handler broke\n";
  std::string all;
  // One report per callback, thirteen in all.
  for (int i = 0; i < 13; ++i) all += one;
  EXPECT_EQ(err, all);
}

// fake is declared before sdk, so it is constructed first and destroyed last, around the LLMSDK
// that uses it.
class LlmsdkRun : public ::testing::Test {
 protected:
  void init(std::optional<std::string> mmproj = std::nullopt) {
    sdk.init("/m", {.on_token = [this](const Result& r, const std::any&, RunStatus s) {
                      seen.push_back({r.text, r.token_id, s});
                    },
                    .mmproj_path = mmproj});
    // Clearing after init leaves in calls() only the SDK calls made by the test itself.
    fake.clear_calls();
  }
  FakeSdk fake;
  LLMSDK sdk;
  std::vector<Call> seen;
};

TEST_F(LlmsdkRun, PromptAndRunRecord) {
  init();
  // Both a missing prompt and an empty prompt reach the SDK as a null text.
  sdk.run({.prompt_input = std::nullopt});
  sdk.run({.prompt_input = ""});
  sdk.run({.prompt_input = "héllo", .retain_history = 1, .enable_think = 1, .images = {}, .img_start = std::nullopt});
  const auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].texts[0], std::nullopt);
  EXPECT_EQ(calls[1].texts[0], std::nullopt);
  EXPECT_EQ(calls[2].texts[0], "héllo");
  EXPECT_EQ(calls[2].input->input_type, TAV_LLM_INPUT_PROMPT);
  EXPECT_EQ(calls[2].run_config->retain_history, 1);
  EXPECT_EQ(calls[2].run_config->enable_think, 1);
  EXPECT_EQ(calls[2].run_config->run_mode, TAV_LLM_RUN_GENERATE);
  // The SDK's userdata is the address of the LLMSDK object, not the caller's userdata.
  EXPECT_EQ(calls[2].userdata, reinterpret_cast<uintptr_t>(&sdk));
  // 2^31 is one past the largest int32 and -2^31-1 is one below the smallest, so both are refused
  // with OverflowError.
  EXPECT_THROW(sdk.run({.retain_history = int64_t{1} << 31}), OverflowError);
  EXPECT_THROW(sdk.run({.enable_think = -(int64_t{1} << 31) - 1}), OverflowError);
  // The refused runs never reached the SDK: still three recorded calls.
  EXPECT_EQ(fake.calls().size(), 3u);
}

TEST_F(LlmsdkRun, PiecesAreJoinedBeforeDecoding) {
  init();
  // "é" split over two pieces, then a byte that stays ill-formed, a null text.
  fake.pieces = {{"caf\xc3", 1}, {"\xa9 ", 2}, {"\xff!", 3}, {std::nullopt, 4}, {"", -1, TAV_LLM_RUN_ERROR}};
  // Pieces are joined as bytes and decoded once: the split é is rejoined, the byte that stays
  // ill-formed is replaced, the null text adds nothing but keeps its id 4, and the last piece's
  // ERROR status becomes the result's status.
  const SdkRunResult r = sdk.run();
  EXPECT_EQ(r, (SdkRunResult{"café \xef\xbf\xbd!", {1, 2, 3, 4, -1}, RunStatus::ERROR, 5}));
  // The handler receives each piece's raw bytes, here the first half of é.
  EXPECT_EQ(seen[0].text, "caf\xc3");  // the handler gets raw bytes
  // No callback at all: status ERROR.
  fake.pieces = {};
  // With no callback at all the result is empty with status ERROR and a count of 0.
  EXPECT_EQ(sdk.run(), (SdkRunResult{"", {}, RunStatus::ERROR, 0}));
}

TEST_F(LlmsdkRun, UnknownStatusRecordsNothingForThatCallback) {
  init();
  // Values no enumerator names, down to the extremes of 32 bits.
  fake.pieces = {{"a", 1}, {"b", 2, 7}, {"c", 3, INT32_MIN}, {"d", 4, INT32_MAX}, {"", -1, TAV_LLM_RUN_FINISH}};
  ::testing::internal::CaptureStderr();
  const SdkRunResult r = sdk.run();
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Only "a" and the finish are kept: a callback with an unknown status adds no text, no id and no
  // count, and the handler is not called for it.
  EXPECT_EQ(r, (SdkRunResult{"a", {1, -1}, RunStatus::FINISH, 2}));
  EXPECT_EQ(seen.size(), 2u);
  std::string want;
  // Each unknown status is reported with its decimal value, so all three reports appear in order.
  for (const char* value : {"7", "-2147483648", "2147483647"}) {
    want += std::string(messages::kBridgeFailure) + "\nValueError: " + value + " is not a valid RunStatus\n";
  }
  EXPECT_EQ(err, want);
}

TEST_F(LlmsdkRun, Images) {
  init("/mmproj");
  // Shape (3, 448, 336) is read channels first: 3 channels, height 448, width 336.
  const FloatTensor chw({3, 448, 336}, 0.5f);
  const FloatTensor second({3, 2, 2});
  const std::vector<FloatTensor> two = {chw, second};
  // The second image is accepted but, as the checks below show, only the first is passed to the
  // SDK.
  sdk.run({.prompt_input = "<image> what?", .images = two});
  auto call = fake.calls().back();
  const TAV_LLMMultimodalInput& m = call.input->multimodal_input;
  EXPECT_EQ(call.input->input_type, TAV_LLM_INPUT_MULTIMODAL);
  // The pointers are compared, so the SDK gets the first tensor's own buffer rather than a copy.
  EXPECT_EQ(call.image, two[0].data.data());  // by address, only the first
  EXPECT_EQ(m.image_height, 448);
  EXPECT_EQ(m.image_width, 336);
  EXPECT_EQ(m.n_image, 1);
  // The embed size and mrope width are left at 0 for a raw image.
  EXPECT_EQ(m.image_embed_size, 0);
  EXPECT_EQ(m.mrope_width, 0);
  // After the prompt come the three image markers, here at their default values: start, end, then
  // content.
  EXPECT_EQ(call.texts, (std::vector<std::optional<std::string>>{"<image> what?", "<|vision_start|>",
                                                                  "<|vision_end|>", "<|image_pad|>"}));
  sdk.run({.images = two, .img_start = "", .img_end = "e", .img_content = "c"});
  // An empty img_start stays a non-null empty text, unlike an empty prompt, which becomes null.
  EXPECT_EQ(fake.calls().back().texts, (std::vector<std::optional<std::string>>{std::nullopt, "", "e", "c"}));

  // Channels last when the metadata says image_fmt 0.
  TAV_VisionMetadataInfo info{};
  info.has_metadata = 1;
  info.image_fmt = 0;
  fake.vision_metadata = info;
  // The SDK is initialised again after the metadata is set, before the channels-last run.
  init("/mmproj");
  // With image_fmt 0 the shape is read as (height, width, channels), so the same 448 by 336 comes
  // out.
  const std::vector<FloatTensor> hwc = {FloatTensor({448, 336, 3})};
  sdk.run({.images = hwc});
  EXPECT_EQ(fake.calls().back().input->multimodal_input.image_height, 448);
  EXPECT_EQ(fake.calls().back().input->multimodal_input.image_width, 336);
}

TEST_F(LlmsdkRun, RefusedImagesNeverReachTheSdk) {
  FloatTensor short_data({3, 2, 2});
  // Dropping one value leaves 11 values where the shape 3×2×2 needs 12.
  short_data.data.pop_back();
  const struct {
    const char* name;
    FloatTensor image;
    std::string message;  // "" for IndexError
  } cases[] = {
      {"two dimensions", FloatTensor({448, 336}), std::string(messages::kImageNot3d) + "(448, 336)"},
      {"one dimension", FloatTensor({5}), std::string(messages::kImageNot3d) + "(5,)"},
      {"no dimension", FloatTensor(std::vector<size_t>{}), std::string(messages::kImageNot3d) + "()"},
      {"a zero dimension", FloatTensor({3, 0, 4}), ""},
      {"one channel", FloatTensor({1, 448, 336}), "Image must have 3 channels in dimension 0, got shape (1, 448, 336)"},
      {"data shorter than the shape", short_data, "Image data holds 11 values, shape (3, 2, 2) needs 12"},
  };
  // Every case runs on one object initialised with a projector, so the projector check never
  // applies here.
  init("/mmproj");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<FloatTensor> images = {c.image};
    try {
      sdk.run({.images = images});
      // Reaching this line means run accepted an image it should refuse.
      ADD_FAILURE() << "no failure";
    } catch (const ValueError& e) {
      EXPECT_EQ(e.what(), c.message);
    } catch (const IndexError&) {
      // The zero-dimension case, the only one with an empty message, must end in IndexError.
      EXPECT_TRUE(c.message.empty());
    }
  }
  const std::vector<FloatTensor> good = {FloatTensor({3, 2, 2})};
  // With images present a missing img_content is refused as a type error.
  EXPECT_THROW(sdk.run({.images = good, .img_content = std::nullopt}), TypeError);
  // None of the refused runs got as far as the SDK.
  EXPECT_TRUE(fake.calls().empty());

  LLMSDK plain;
  plain.init("/m");
  try {
    // An object initialised without a projector path refuses images with a state error.
    plain.run({.images = good});
    ADD_FAILURE() << "no failure";
  } catch (const RuntimeStateError& e) {
    EXPECT_STREQ(e.what(), messages::kImagesWithoutMmproj);
  }
  LLMSDK none;
  try {
    // A never-initialised object refuses to run at all.
    none.run();
    ADD_FAILURE() << "no failure";
  } catch (const RuntimeStateError& e) {
    EXPECT_STREQ(e.what(), messages::kNotInitialized);
  }
}

TEST_F(LlmsdkRun, SignalHandlerTurnsEveryLaterRunIntoAnInterrupt) {
  LLMSDK fresh;
  // Before init, the signal handler throws and leaves no pending interrupt behind.
  EXPECT_THROW(fresh._signal_handler(), RuntimeStateError);
  EXPECT_NO_THROW(fresh.init("/m"));
  // This run completes normally, which shows the earlier failed call set nothing.
  fresh.run();  // the flag stayed unset

  init();
  fake.pieces = FakeSdk::mock_pieces();
  // The handler sets a flag that the bridge checks during a run.
  sdk._signal_handler();
  fake.clear_calls();
  EXPECT_THROW(sdk.run(), UserInterrupt);
  // The fake stops after the first piece: the bridge interrupted it there.
  EXPECT_EQ(fake.call_names(), (std::vector<std::string>{"run", "break"}));
  // The flag stays set, so a second run is interrupted too.
  EXPECT_THROW(sdk.run(), UserInterrupt);
}

}  // namespace
}  // namespace tavllm::npu_bind
