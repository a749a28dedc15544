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

RenderBudget::RenderBudget(const RenderLimits& limits)
    : saved_steps_(left_.steps),
      saved_bytes_(left_.bytes),
      saved_lowest_(left_.lowest_bytes),
      saved_limits_(limits_) {
  limits_ = {std::clamp<int64_t>(limits.steps, 0, cap_.steps), std::min(limits.bytes, cap_.bytes)};
  left_ = {limits_.steps, limits_.bytes, limits_.bytes};
}

RenderBudget::~RenderBudget() {
  last_usage_ = {limits_.steps - left_.steps, limits_.bytes - std::min(left_.bytes, left_.lowest_bytes)};
  left_ = {saved_steps_, saved_bytes_, saved_lowest_};
  limits_ = saved_limits_;
}

void RenderBudget::limit_thread(int64_t max_steps, uint64_t max_bytes) {
  cap_ = {max_steps > 0 ? max_steps : kUnlimitedSteps, max_bytes > 0 ? max_bytes : kUnlimitedBytes};
}

void RenderBudget::out_of_steps() {
  left_.steps = 0;
  throw TemplateRuntimeError("template rendering exceeded its limit of " + std::to_string(limits_.steps) +
                             " evaluation steps");
}

void RenderBudget::out_of_bytes() {
  throw TemplateRuntimeError("template rendering exceeded its limit of " + std::to_string(limits_.bytes) +
                             " bytes of output and intermediate values");
}

}  // namespace tavllm::jinja
