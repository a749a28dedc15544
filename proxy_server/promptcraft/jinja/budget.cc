/*
 * Holds the thread-local counters behind RenderBudget and the slow paths that its inline checks
 * call. A RenderBudget object saves whatever budget was active, installs its own limits clamped to
 * the thread's caps, and on destruction records usage and restores the saved state, so budgets
 * nest on a thread. The heap backstop only sets a flag and forces the step count negative; the
 * next step then reaches out_of_steps, which raises the memory error through check_heap.
 */
#include "promptcraft/jinja/budget.h"

#include <algorithm>
#include <string>

#include "promptcraft/jinja/errors.h"

namespace tavllm::jinja {
namespace {

// Outside any render: more than any process can spend.
constexpr int64_t kUnlimitedSteps = INT64_MAX / 2;
constexpr uint64_t kUnlimitedBytes = UINT64_MAX / 2;

}  // namespace

constinit thread_local RenderBudget::Left RenderBudget::left_ = {kUnlimitedSteps, kUnlimitedBytes, kUnlimitedBytes};
constinit thread_local RenderBudget::Usage RenderBudget::last_usage_;
constinit thread_local RenderLimits RenderBudget::limits_;
constinit thread_local RenderLimits RenderBudget::cap_ = {kUnlimitedSteps, kUnlimitedBytes};
constinit thread_local int64_t RenderBudget::heap_cap_ = INT64_MAX;
constinit thread_local int64_t RenderBudget::heap_hit_ = 0;
constinit thread_local int64_t RenderBudget::steps_at_heap_hit_ = 0;

RenderBudget::RenderBudget(const RenderLimits& limits)
    : saved_steps_(left_.steps),
      saved_bytes_(left_.bytes),
      saved_lowest_(left_.lowest_bytes),
      saved_limits_(limits_),
      saved_heap_hit_(heap_hit_),
      saved_steps_at_heap_hit_(steps_at_heap_hit_) {
  // Negative step limits clamp to 0, so the render's first step throws; the bytes left and their
  // low-water mark both start at the limit.
  limits_ = {std::clamp<int64_t>(limits.steps, 0, cap_.steps), std::min(limits.bytes, cap_.bytes)};
  left_ = {limits_.steps, limits_.bytes, limits_.bytes};
  // The flag is cleared so an earlier hit cannot end this render; the destructor restores it.
  heap_hit_ = 0;
}

RenderBudget::~RenderBudget() {
  // After a heap hit the step count was forced to -1, so the count saved at the hit is used
  // instead; bytes report the peak, the lower of the current and lowest values left.
  const int64_t steps_left = heap_hit_ != 0 ? steps_at_heap_hit_ : left_.steps;
  last_usage_ = {limits_.steps - steps_left, limits_.bytes - std::min(left_.bytes, left_.lowest_bytes)};
  left_ = {saved_steps_, saved_bytes_, saved_lowest_};
  limits_ = saved_limits_;
  heap_hit_ = saved_heap_hit_;
  steps_at_heap_hit_ = saved_steps_at_heap_hit_;
}

int64_t RenderBudget::heap_limit() { return std::min(heap_backstop(limits_.bytes), heap_cap_); }

void RenderBudget::heap_exceeded(int64_t limit) noexcept {
  if (heap_hit_ != 0) return;
  // Only the first hit is kept; the limit is stored as at least 1, because 0 means not hit.
  heap_hit_ = limit > 0 ? limit : 1;
  // The next step takes the slow path, which reads the flag.
  steps_at_heap_hit_ = left_.steps;
  left_.steps = -1;
}

void RenderBudget::check_heap() {
  if (heap_hit_ == 0) return;
  // Zero steps left makes every further step throw as well.
  left_.steps = 0;
  throw TemplateRuntimeError("template rendering exceeded its limit of " + std::to_string(heap_hit_) +
                             " bytes of memory");
}

void RenderBudget::limit_thread(int64_t max_steps, uint64_t max_bytes, int64_t max_heap) {
  // A zero or negative argument lifts that cap.
  cap_ = {max_steps > 0 ? max_steps : kUnlimitedSteps, max_bytes > 0 ? max_bytes : kUnlimitedBytes};
  heap_cap_ = max_heap > 0 ? max_heap : INT64_MAX;
}

void RenderBudget::out_of_steps() {
  check_heap();
  left_.steps = 0;
  throw TemplateRuntimeError("template rendering exceeded its limit of " + std::to_string(limits_.steps) +
                             " evaluation steps");
}

void RenderBudget::out_of_bytes() {
  check_heap();
  throw TemplateRuntimeError("template rendering exceeded its limit of " + std::to_string(limits_.bytes) +
                             " bytes of output and intermediate values");
}

}  // namespace tavllm::jinja
