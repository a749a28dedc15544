#include "promptcraft/jinja/render_limits.h"

#include <algorithm>

namespace tavllm::jinja {
namespace {

// base + each * count, at most `cap` (no overflow however large `count`).
uint64_t grown(uint64_t base, uint64_t each, uint64_t count, uint64_t cap) {
  if (base >= cap) return cap;
  if (each != 0 && count > (cap - base) / each) return cap;
  return base + each * count;
}

}  // namespace

RenderLimits conversation_limits(uint64_t messages, uint64_t input_bytes) {
  // Past 2**32 messages the square overflows; the caps are long reached.
  const uint64_t n = std::min<uint64_t>(messages, uint64_t{1} << 32);
  const uint64_t squared = n == (uint64_t{1} << 32) ? UINT64_MAX : n * n;
  RenderLimits limits;
  limits.steps = static_cast<int64_t>(grown(RenderLimits::kBaseSteps, RenderLimits::kStepsPerMessageSquared,
                                            squared, RenderLimits::kMaxSteps));
  limits.bytes = grown(RenderLimits::kBaseBytes, RenderLimits::kBytesPerMessageSquared, squared,
                       RenderLimits::kMaxBytes);
  limits.bytes = grown(limits.bytes, RenderLimits::kBytesPerInputByte, input_bytes, RenderLimits::kMaxBytes);
  return limits;
}

}  // namespace tavllm::jinja
