// The work one render may do, counted, never timed: a template text of a
// hundred bytes can otherwise loop for hours (nested range loops, a macro
// fanning out) or ask for gigabytes ("a" * 3000000000, a width of 2e9).
//
// Two budgets per render (see Template for the figures):
//   - steps: evaluation steps (statements, expression nodes, loop
//     iterations, items a builtin walks through);
//   - bytes: the text and list memory the render builds: output, results of
//     concatenation, repetition and padding, copies of texts, and the items
//     of lists made by repetition, range and the like (a list item counts
//     sizeof(Value) bytes). Sizes are checked before anything is allocated.
// Running out raises TemplateRuntimeError naming the limit.
//
// The budget of the current render lives in thread-local counters (a render
// runs on one thread); outside any render nothing is limited.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavllm::jinja {

class RenderBudget {
 public:
  static constexpr int64_t kMaxSteps = 50'000'000;
  static constexpr uint64_t kMaxBytes = uint64_t{256} << 20;

  // Starts a render's budget on this thread; the one before it (outside any
  // render: unlimited) is back when this ends.
  RenderBudget();
  ~RenderBudget();
  RenderBudget(const RenderBudget&) = delete;
  RenderBudget& operator=(const RenderBudget&) = delete;

  // One evaluation step: a decrement on the hot paths.
  static void step() {
    if (--steps_left_ < 0) [[unlikely]] out_of_steps();
  }
  // `n` steps at once (a builtin that walks n items).
  static void steps(uint64_t n) {
    if (n > static_cast<uint64_t>(steps_left_)) [[unlikely]] out_of_steps();
    steps_left_ -= static_cast<int64_t>(n);
  }
  // `n` bytes about to be built.
  static void bytes(uint64_t n) {
    if (n > bytes_left_) [[unlikely]] out_of_bytes();
    bytes_left_ -= n;
  }
  // `count` pieces of `each` bytes (no overflow however large both are).
  static void bytes(uint64_t count, uint64_t each) {
    if (each != 0 && count > bytes_left_ / each) [[unlikely]] out_of_bytes();
    bytes_left_ -= count * each;
  }
  // Bytes charged for memory that is freed again.
  static void give_back(uint64_t n) {
    if (bytes_left_ < lowest_bytes_left_) lowest_bytes_left_ = bytes_left_;
    bytes_left_ += n;
  }
  // Whether `count` pieces of `each` bytes would still fit, charging nothing.
  static bool fits(uint64_t count, uint64_t each) {
    return each == 0 || count <= bytes_left_ / each;
  }
  // What the latest render that ended on this thread used at most (for
  // measuring how far real templates stay below the limits).
  struct Usage {
    int64_t steps = 0;
    uint64_t bytes = 0;
  };
  static Usage last_usage() { return last_usage_; }

  // Refuses unless they fit, charging nothing (what is built is charged as
  // it is built).
  static void require(uint64_t count, uint64_t each) {
    if (!fits(count, each)) [[unlikely]] out_of_bytes();
  }

 private:
  [[noreturn]] static void out_of_steps();
  [[noreturn]] static void out_of_bytes();

  int64_t saved_steps_;
  uint64_t saved_bytes_;
  uint64_t saved_lowest_;
  // Initial-exec: the library is linked, not loaded later.
  static thread_local int64_t steps_left_ __attribute__((tls_model("initial-exec")));
  static thread_local uint64_t bytes_left_ __attribute__((tls_model("initial-exec")));
  static thread_local Usage last_usage_;
  static thread_local uint64_t lowest_bytes_left_;
};

}  // namespace tavllm::jinja
