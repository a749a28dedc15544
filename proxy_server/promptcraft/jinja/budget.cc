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
constinit thread_local int64_t RenderBudget::max_steps_ = RenderBudget::kMaxSteps;
constinit thread_local uint64_t RenderBudget::max_bytes_ = RenderBudget::kMaxBytes;

RenderBudget::RenderBudget()
    : saved_steps_(left_.steps), saved_bytes_(left_.bytes), saved_lowest_(left_.lowest_bytes) {
  left_ = {max_steps_, max_bytes_, max_bytes_};
}

RenderBudget::~RenderBudget() {
  last_usage_ = {max_steps_ - left_.steps, max_bytes_ - std::min(left_.bytes, left_.lowest_bytes)};
  left_ = {saved_steps_, saved_bytes_, saved_lowest_};
}

void RenderBudget::limit_thread(int64_t max_steps, uint64_t max_bytes) {
  max_steps_ = max_steps > 0 ? std::min(max_steps, kMaxSteps) : kMaxSteps;
  max_bytes_ = max_bytes > 0 ? std::min(max_bytes, kMaxBytes) : kMaxBytes;
}

void RenderBudget::out_of_steps() {
  left_.steps = 0;
  throw TemplateRuntimeError("template rendering exceeded its limit of " + std::to_string(max_steps_) +
                             " evaluation steps");
}

void RenderBudget::out_of_bytes() {
  throw TemplateRuntimeError("template rendering exceeded its limit of " + std::to_string(max_bytes_) +
                             " bytes of output and intermediate values");
}

}  // namespace tavllm::jinja
