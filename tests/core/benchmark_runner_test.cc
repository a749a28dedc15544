/*
 * Pins RunnerResult::to_json: which keys appear, in what order, and how unset and set values
 * print.
 */
#include "core/benchmark_runner.h"

#include <gtest/gtest.h>

namespace tavllm {
namespace {

// A default result prints null text, error and timings, an empty tool_calls list, finish_reason
// "stop" and token_count 0, and leaves out the optional count and speed keys.
TEST(RunnerResult, LocalRecordHasEightKeysWithNullsForUnsetValues) {
  RunnerResult result;
  result.latency_ms = 12.5;
  EXPECT_EQ(dump_json(result.to_json()),
            R"({"text": null, "tool_calls": [], "finish_reason": "stop", "token_count": 0, "error": null, )"
            R"("latency_ms": 12.5, "prefill_ms": null, "decode_ms": null})");
}

TEST(RunnerResult, CloudCountsFollowTokenCountAndSpeedFiguresComeLast) {
  RunnerResult result;
  result.text = "hi";
  result.finish_reason = nullptr;  // passed on as received
  result.token_count = 3;
  result.completion_tokens = 3;
  result.total_tokens = 10;
  result.error = "HttpError: boom";
  result.latency_ms = 1.0;
  // The integer 2 prints as 2 while 1.0 keeps its decimal point, so each number keeps its kind.
  result.prefill_ms = 2;
  result.decode_ms = 0.5;
  result.ttft_ms = 4.0;
  result.tps = 30.0;
  EXPECT_EQ(dump_json(result.to_json()),
            R"({"text": "hi", "tool_calls": [], "finish_reason": null, "token_count": 3, )"
            R"("completion_tokens": 3, "total_tokens": 10, "error": "HttpError: boom", "latency_ms": 1.0, )"
            R"("prefill_ms": 2, "decode_ms": 0.5, "ttft_ms": 4.0, "tps": 30.0})");
}

}  // namespace
}  // namespace tavllm
