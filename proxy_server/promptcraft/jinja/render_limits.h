// The work one render may do (budget.h says what counts as a step and as a
// byte), and the limits a render of a conversation gets.
//
// Real chat templates may look back over the earlier messages at every
// message (for the last user message, the assistant turn a tool result
// answers, the previous role that is not a tool's), so their steps grow with
// the square of the number of messages, and the texts they build with the
// conversation's size (and with the square too where a look-back copies a
// text at each message it passes). One constant large enough for the longest
// conversations would let a hostile template spin for minutes on a short
// one; instead a render of a conversation gets the base limits plus what its
// size calls for, capped:
//   steps = kBaseSteps + kStepsPerMessageSquared * n * n, at most kMaxSteps
//   bytes = kBaseBytes + kBytesPerInputByte * input + kBytesPerMessageSquared * n * n,
//           at most kMaxBytes
// where n is the number of messages and input the bytes of the texts the
// render is given. A short conversation thus gets about the base limits, and
// a render of any stops within the caps.
//
// The constants are twice the most a real chat template of the test data
// needs (scripts/jinja_agent_expected.py --survey renders them all): agent
// conversations of up to 5,003 messages (a tool call and its result per
// turn) take at most 9.2 steps and 8.3 bytes per message squared
// (DeepSeek-V3.2, muse-glimmer), conversations of 1 and 8 MB of short
// messages at most 9.3 bytes per input byte. The caps still leave twice
// what the look-back templates need for agent conversations of 5,003
// messages (DeepSeek-V3.2: 229,000,000 steps; muse-glimmer: 190 MB) and 8 MB
// conversations of 8,100 short ones (gemma-4-31B-it: 221,000,000 steps);
// longer ones may be refused with the error naming the limit.
//
// Time: 100,000,000 steps take 0.2-0.6 s in plain loops and 0.6-3 s in the
// real templates' look-backs; the costliest hostile loops measured (a range
// of a million items made at every step, a sort of 100,000 items) take
// 11-15 s on one core of a busy machine, more under heavier load. The step
// cap is five times the base: a hostile template on a conversation of 4,500
// messages or more may run five times as long as on a short one, while a
// conversation of up to a thousand messages gets at most 1.2 times the base
// steps.
#pragma once

#include <cstdint>

namespace tavllm::jinja {

struct RenderLimits {
  // The limits of a render given nothing large: what Template::render takes
  // by default.
  static constexpr int64_t kBaseSteps = 100'000'000;
  static constexpr uint64_t kBaseBytes = uint64_t{256} << 20;
  // What a conversation adds (see conversation_limits).
  static constexpr int64_t kStepsPerMessageSquared = 20;
  static constexpr uint64_t kBytesPerMessageSquared = 16;
  static constexpr uint64_t kBytesPerInputByte = 20;
  // The most any render of a conversation gets.
  static constexpr int64_t kMaxSteps = 500'000'000;
  static constexpr uint64_t kMaxBytes = uint64_t{512} << 20;

  int64_t steps = kBaseSteps;   // evaluation steps
  uint64_t bytes = kBaseBytes;  // bytes of output and intermediate values

  bool operator==(const RenderLimits&) const = default;
};

// The memory backstop of a render of `bytes` bytes: four times the bytes and
// 64 MiB more (the caller's own texts, the engine's frames and scratch).
// Counts decide every honest render: a render holds at most about twice
// the bytes it charged, so it never meets the backstop, which ends only a
// render that kept memory no charge saw (see Template::render). The same
// rule as llama.cpp's renders have (jinja::bounds::heap_backstop of the
// bootstrap's patch). Past INT64_MAX it is INT64_MAX.
inline constexpr uint64_t kHeapBackstopMultiple = 4;
inline constexpr uint64_t kHeapBackstopSlack = uint64_t{64} << 20;
constexpr int64_t heap_backstop(uint64_t bytes) {
  if (bytes > (static_cast<uint64_t>(INT64_MAX) - kHeapBackstopSlack) / kHeapBackstopMultiple) return INT64_MAX;
  return static_cast<int64_t>(bytes * kHeapBackstopMultiple + kHeapBackstopSlack);
}
static_assert(heap_backstop(uint64_t{256} << 20) == int64_t{1088} << 20);

namespace render_limits_detail {

// base + each * count, at most `cap` (no overflow however large `count`).
constexpr uint64_t grown(uint64_t base, uint64_t each, uint64_t count, uint64_t cap) {
  if (base >= cap) return cap;
  if (each != 0 && count > (cap - base) / each) return cap;
  return base + each * count;
}

}  // namespace render_limits_detail

// The limits of a render of a conversation of `messages` messages whose
// texts (and keys) take `input_bytes` bytes: the formula above.
constexpr RenderLimits conversation_limits(uint64_t messages, uint64_t input_bytes) {
  using render_limits_detail::grown;
  // From 2**32 messages on the square overflows; the caps are long reached.
  const uint64_t squared = messages >= (uint64_t{1} << 32) ? UINT64_MAX : messages * messages;
  RenderLimits limits;
  limits.steps = static_cast<int64_t>(grown(RenderLimits::kBaseSteps, RenderLimits::kStepsPerMessageSquared,
                                            squared, RenderLimits::kMaxSteps));
  limits.bytes = grown(RenderLimits::kBaseBytes, RenderLimits::kBytesPerMessageSquared, squared,
                       RenderLimits::kMaxBytes);
  limits.bytes = grown(limits.bytes, RenderLimits::kBytesPerInputByte, input_bytes, RenderLimits::kMaxBytes);
  return limits;
}

// Nothing given, nothing added.
static_assert(conversation_limits(0, 0) == RenderLimits{});

}  // namespace tavllm::jinja
