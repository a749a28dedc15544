// The token callback, driven the way the binding drives it.
#include <random>

#include <gtest/gtest.h>

#include "core/log.h"
#include "npu_engine/runtime.h"
#include "runtime_fixture.h"
#include "support/fake_sdk/fake_sdk.h"
#include "support/fake_sdk/native_log.h"

namespace tavllm::npu_engine {
namespace {

using tavllm::testing::FakeSdk;
using testing::drain;
using testing::model_config;
using testing::start_generation;

// One callback input: the piece's bytes, its token id and the run status, with id 0 and NORMAL by
// default.
struct Piece {
  std::string bytes;
  int id = 0;
  RunStatus status = RunStatus::NORMAL;
};

StreamItem tok(std::string s) { return {"token", std::move(s)}; }
StreamItem st(std::string s) { return {"status", std::move(s)}; }

// Inputs of one case, followed by what must come out: queued items, the generated text and token
// count, the finish reason, how many "break" calls the fake recorded, and the loop flag.
struct CallbackCase {
  const char* name;
  std::vector<Piece> pieces;
  std::vector<std::string> stops{};
  std::optional<int64_t> max_tokens{};
  std::optional<std::vector<std::pair<int64_t, int64_t>>> token_pair{};
  std::vector<StreamItem> items;
  std::string text;
  int64_t count;
  std::string finish_reason = "stop";
  size_t breaks = 0;
  bool loop = false;
};

class NpuTokenCallback : public ::testing::Test {
 protected:
  void SetUp() override { rt._ensure_ready(std::nullopt, std::nullopt); }
  // Counts the "break" calls the fake recorded, which show that the callback asked the SDK to
  // stop.
  size_t breaks() const {
    size_t n = 0;
    for (const auto& name : fake.call_names()) n += name == "break";
    return n;
  }
  void feed(const std::vector<Piece>& pieces) {
    // Each piece goes straight to _callback with an empty std::any, the way the binding drives it.
    for (const Piece& p : pieces) rt._callback(Result{p.bytes, p.id}, std::any(), p.status);
  }
  FakeSdk fake;
  TavLlmModelRuntime rt{model_config()};
};

TEST_F(NpuTokenCallback, Cases) {
  // In the first case "The E" is already queued when "ND." completes "END" at byte 4, so only the
  // text is cut back to "The ". In the "abc" case the match starts at 0, inside text already
  // accumulated, so "c" queues nothing and the text drops to "". In each loop case the repeated
  // opening id is neither queued nor counted.
  const std::vector<CallbackCase> cases = {
      {.name = "stop sequence split over pieces",
       .pieces = {{"The E"}, {"ND."}},
       .stops = {"END"},
       .items = {tok("The E")},
       .text = "The ",
       .count = 2,
       .breaks = 1},
      {.name = "stop sequence inside one piece",
       .pieces = {{"Hello<|im_end|>more"}, {"ignored"}},
       .stops = {"<|im_end|>"},
       .items = {tok("Hello")},
       .text = "Hello",
       .count = 1,
       .breaks = 1},
      {.name = "the first stop sequence in list order decides",
       .pieces = {{"xAyB"}},
       .stops = {"B", "A"},
       .items = {tok("xAy")},
       .text = "xAy",
       .count = 1,
       .breaks = 1},
      {.name = "a stop sequence that starts in the accumulated text emits nothing",
       .pieces = {{"ab"}, {"c"}},
       .stops = {"abc"},
       .items = {tok("ab")},
       .text = "",
       .count = 2,
       .breaks = 1},
      {.name = "limit 2",
       .pieces = {{"a"}, {"b"}, {"c"}},
       .max_tokens = 2,
       .items = {tok("a"), tok("b")},
       .text = "ab",
       .count = 2,
       .finish_reason = "length",
       .breaks = 1},
      {.name = "limit 0 drops the first piece",
       .pieces = {{"a"}, {"b"}},
       .max_tokens = 0,
       .items = {},
       .text = "",
       .count = 0,
       .finish_reason = "length",
       .breaks = 1},
      {.name = "an opening id seen twice is a loop",
       .pieces = {{"(", 100}, {"x", 7}, {"(", 100}, {"y", 8}},
       .token_pair = {{{100, 101}}},
       .items = {tok("("), tok("x"), tok("y")},
       .text = "(xy",
       .count = 3,
       .breaks = 1,
       .loop = true},
      {.name = "a closed pair is no loop",
       .pieces = {{"(", 100}, {")", 101}, {"(", 100}},
       .token_pair = {{{100, 101}}},
       .items = {tok("("), tok(")"), tok("(")},
       .text = "()(",
       .count = 3},
      {.name = "a later pair wins a shared closing id",
       .pieces = {{"[", 5}, {"(", 100}, {")", 101}, {"(", 100}},
       .token_pair = {{{100, 101}, {5, 101}}},
       .items = {tok("["), tok("("), tok(")")},
       .text = "[()",
       .count = 3,
       .breaks = 1,
       .loop = true},
      {.name = "status items, also after a stop",
       .pieces = {{"a END"}, {"", -1, RunStatus::FINISH}, {"", -1, RunStatus::ERROR}, {"x", 1, RunStatus::FINISH}},
       .stops = {"END"},
       .items = {tok("a "), st("FINISH"), st("ERROR"), st("FINISH")},
       .text = "a ",
       .count = 1,
       .breaks = 1},
      {.name = "half a character decodes to nothing",
       .pieces = {{"\xc3", 100}, {"\xa9", 100}, {"ok", 3}},
       .token_pair = {{{100, 101}}},
       .items = {tok("ok")},
       .text = "ok",
       .count = 1},
      {.name = "undecodable bytes are dropped from a piece",
       .pieces = {{"a\xff" "b"}},
       .items = {tok("ab")},
       .text = "ab",
       .count = 1},
  };
  // Each case runs twice: with a queue, and with none, where nothing is queued but text, count,
  // finish reason, breaks and loop flag must still match.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.clear_calls();
    // token_pair is set on the shared config for each case before start_generation.
    rt.config->token_pair = c.token_pair;
    for (bool with_queue : {true, false}) {
      StreamQueue queue;
      start_generation(rt, with_queue ? &queue : nullptr, c.stops, c.max_tokens);
      // Calls are cleared after start_generation, so breaks() counts only the calls made while the
      // pieces are fed.
      fake.clear_calls();
      feed(c.pieces);
      EXPECT_EQ(drain(queue), with_queue ? c.items : std::vector<StreamItem>{});
      EXPECT_EQ(rt.generated_text, c.text);
      EXPECT_EQ(rt.generated_token_count, c.count);
      EXPECT_EQ(rt.finish_reason(), c.finish_reason);
      EXPECT_EQ(breaks(), c.breaks);
      EXPECT_EQ(rt.loop_detected, c.loop);
    }
  }
}

// A FINISH with no text ends the prefill and logs its latency. Each later piece logs a received
// line and a detector line, except the last "(", which logs the warning. That gives 1 + 2 + 2 + 2
// + 2 = 9 records.
TEST_F(NpuTokenCallback, LogLines) {
  rt.config->token_pair = {{{100, 101}}};
  start_generation(rt, nullptr, {}, std::nullopt);
  log::Capture capture(spdlog::level::debug);
  rt._callback(Result{"", -1}, std::any(), RunStatus::FINISH);
  EXPECT_GT(rt.prefill_end, 0.0);
  feed({{"a\nb", 100}, {")", 101}, {"(", 100}, {"(", 100}});
  const auto records = capture.records("llm.orvo");
  ASSERT_EQ(records.size(), 9u);
  EXPECT_EQ(records[0].level, spdlog::level::info);
  EXPECT_TRUE(records[0].message.starts_with("Prefill latency: ")) << records[0].message;
  EXPECT_TRUE(records[0].message.ends_with(" ms"));
  // 17 is the length of "Prefill latency: " and 20 adds the 3 of " ms", leaving only the number.
  const std::string ms = records[0].message.substr(17, records[0].message.size() - 20);
  // For "12.34" the dot is at 2 in a size of 5, and 5 - 2 = 3 means exactly two decimals.
  EXPECT_EQ(ms.size() - ms.find('.'), 3u) << ms;  // two decimals
  // The newline in the piece is logged escaped as a backslash and n.
  EXPECT_EQ(records[1].message, "Received token: a\\nb id: 100 (status: NORMAL)");
  EXPECT_EQ(records[2].message, "Token id 100 added to loop detector");
  EXPECT_EQ(records[4].message, "Token id 100 removed from loop detector as closing pair of 101");
  EXPECT_EQ(records[8].level, spdlog::level::warn);
  EXPECT_EQ(records[8].message, "Loop detected at token id 100");
}

// The tail search gives the cuts of a search over the whole accumulated text.
TEST_F(NpuTokenCallback, TailSearchMatchesWholeTextSearch) {
  // A fixed seed makes every round repeatable.
  std::mt19937 rng(20260101);
  const std::string alphabet = "ab\xc3\xa9 ";  // 'é' as two bytes
  auto random_text = [&](size_t max_len) {
    std::string s;
    const size_t n = std::uniform_int_distribution<size_t>(1, max_len)(rng);
    for (size_t i = 0; i < n; ++i) {
      // k picks 'a', 'b', the two-byte 'é' or a space. Index 3 of alphabet is the lone second byte
      // of 'é', so k == 3 reads index 4.
      const size_t k = std::uniform_int_distribution<size_t>(0, 3)(rng);
      s += k == 2 ? std::string("\xc3\xa9") : std::string(1, alphabet[k == 3 ? 4 : k]);
    }
    return s;
  };
  for (int round = 0; round < 500; ++round) {
    std::vector<std::string> stops;
    const size_t n_stops = std::uniform_int_distribution<size_t>(1, 3)(rng);
    for (size_t i = 0; i < n_stops; ++i) stops.push_back(random_text(4));
    std::vector<std::string> pieces;
    for (int i = 0; i < 12; ++i) pieces.push_back(random_text(3));

    // Reference: the whole accumulated text searched for each stop sequence.
    std::string ref_text;
    std::vector<std::string> ref_items;
    int64_t ref_count = 0;
    // For each piece, the stop sequences are searched in list order over the old text plus the
    // piece, and the first match cuts the text there. The part of the piece before the match is
    // queued only if the match starts past the old text. For example, with text "ab", piece "c"
    // and stop "bc", the match is at 1, nothing is queued and the text becomes "a". The stopping
    // piece still counts.
    for (const std::string& piece : pieces) {
      const std::string next = ref_text + piece;
      bool stopped = false;
      for (const std::string& s : stops) {
        const size_t at = next.find(s);
        if (at == std::string::npos) continue;
        if (at > ref_text.size()) ref_items.push_back(next.substr(ref_text.size(), at - ref_text.size()));
        ref_text = next.substr(0, at);
        ++ref_count;
        stopped = true;
        break;
      }
      if (stopped) break;
      ref_text = next;
      ++ref_count;
      ref_items.push_back(piece);
    }

    StreamQueue queue;
    start_generation(rt, &queue, stops, std::nullopt);
    for (const std::string& piece : pieces) rt._callback(Result{piece, 1}, std::any(), RunStatus::NORMAL);
    std::vector<std::string> items;
    for (const auto& item : drain(queue)) items.push_back(item.value);
    ASSERT_EQ(rt.generated_text, ref_text) << "round " << round;
    ASSERT_EQ(items, ref_items) << "round " << round;
    ASSERT_EQ(rt.generated_token_count, ref_count) << "round " << round;
  }
}

// A whole generation on the mock SDK, through the binding's bridge.
class NpuTokenCallbackOnMock : public ::testing::Test {
 protected:
  // Prepares the runtime on the mock before each test so rt.client can run a whole generation.
  void SetUp() override { rt._ensure_ready(std::nullopt, std::nullopt); }
  TavLlmModelRuntime rt{model_config()};
  StreamQueue queue;
};

// The mock answer arrives as 12 token items and then one FINISH status item, and the prefill end
// is never before its start.
TEST_F(NpuTokenCallbackOnMock, WholeAnswer) {
  start_generation(rt, &queue, {}, std::nullopt);
  rt.client->run({.prompt_input = "hi"});
  const auto items = drain(queue);
  ASSERT_EQ(items.size(), 13u);
  EXPECT_EQ(items[0], tok("Hello"));
  EXPECT_EQ(items[11], tok("\n"));
  EXPECT_EQ(items[12], st("FINISH"));
  EXPECT_EQ(rt.generated_text, "Hello,  world! This is a mock LLM response.\n");
  EXPECT_EQ(rt.generated_token_count, 12);
  EXPECT_GE(rt.prefill_end, rt.prefill_start);
}

// The text ends just before "mock", and the mock's native log records the interruption, so the
// callback's break reached the SDK.
TEST_F(NpuTokenCallbackOnMock, StopSequenceInterruptsTheMock) {
  start_generation(rt, &queue, {"mock"}, std::nullopt);
  tavllm::testing::NativeLogTail tail;
  rt.client->run();
  const auto items = drain(queue);
  ASSERT_EQ(items.size(), 8u);
  EXPECT_EQ(items[7], tok(" "));
  EXPECT_EQ(rt.generated_text, "Hello,  world! This is a ");
  EXPECT_EQ(rt.finish_reason(), "stop");
  const auto messages = tail.messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(), "[mock] interrupted after token8"), messages.end());
}

// With a limit of 3, exactly three pieces are queued and the finish reason becomes "length".
TEST_F(NpuTokenCallbackOnMock, TokenLimit) {
  start_generation(rt, &queue, {}, 3);
  rt.client->run();
  EXPECT_EQ(drain(queue).size(), 3u);
  EXPECT_EQ(rt.generated_text, "Hello,  world");
  EXPECT_EQ(rt.finish_reason(), "length");
}

}  // namespace
}  // namespace tavllm::npu_engine
