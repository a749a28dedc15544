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

thread_local int64_t RenderBudget::steps_left_ = kUnlimitedSteps;
thread_local uint64_t RenderBudget::bytes_left_ = kUnlimitedBytes;
thread_local RenderBudget::Usage RenderBudget::last_usage_;
thread_local uint64_t RenderBudget::lowest_bytes_left_ = kUnlimitedBytes;

RenderBudget::RenderBudget()
    : saved_steps_(steps_left_), saved_bytes_(bytes_left_), saved_lowest_(lowest_bytes_left_) {
  steps_left_ = kMaxSteps;
  bytes_left_ = kMaxBytes;
  lowest_bytes_left_ = kMaxBytes;
}

RenderBudget::~RenderBudget() {
  last_usage_ = {kMaxSteps - steps_left_, kMaxBytes - std::min(bytes_left_, lowest_bytes_left_)};
  lowest_bytes_left_ = saved_lowest_;
  steps_left_ = saved_steps_;
  bytes_left_ = saved_bytes_;
}

void RenderBudget::out_of_steps() {
  steps_left_ = 0;
  throw TemplateRuntimeError("template rendering exceeded its limit of " + std::to_string(kMaxSteps) +
                             " evaluation steps");
}

void RenderBudget::out_of_bytes() {
  throw TemplateRuntimeError("template rendering exceeded its limit of " + std::to_string(kMaxBytes) +
                             " bytes of output and intermediate values");
}

}  // namespace tavllm::jinja
