// The work one render may do, counted, never timed: a template text of a
// hundred bytes can otherwise loop for hours (nested range loops, a macro
// fanning out) or ask for gigabytes ("a" * 3000000000, a width of 2e9).
//
// Two budgets per render, of the sizes the render is given (RenderLimits,
// render_limits.h: 100,000,000 steps and 256 MiB unless the render is of a
// conversation, whose limits grow with its size up to 500,000,000 steps and
// 512 MiB):
//   - steps: evaluation steps. A pass through a body costs a step per
//     statement and per expression node in it, charged up front for every
//     iteration of a loop, every macro call and every if-branch taken (see
//     BodyCost); a macro call costs forty more, and builtins charge a step
//     per item they walk through (range, iteration, membership, comparison,
//     unique, printing shared lists, the parts and lines a filter makes)
//     and one per kBytesPerStep bytes of text they read (length,
//     comparisons, searches, hashing, every str method, filters); a dict's
//     index takes a step per key it enters and per taken slot it passes.
//   - bytes: what the render builds: output, the results of
//     concatenation, repetition, padding, joining, replacing and formatting,
//     the texts filters, methods and functions return, copies of texts,
//     JSON conversions; and what a render keeps while it lives, given back
//     when it is freed: every list, dict (its index included) and object
//     itself and the room of its items (which grows by doubling, as a
//     vector's does), and every undefined value that composes its message
//     (value.h). Filters charge their
//     results and working lists as they grow (Scratch), before each piece
//     is added; amplifying operations check the size before anything is
//     allocated; repeating nothing is nothing at once, however large the
//     count.
// Running out raises TemplateRuntimeError naming the limit of that render.
// The real chat templates of the test data stay far below the base limits
// on the conversations of the differential suite: their largest render
// takes about 31,000 steps and 200 KB. Templates that look back over the
// earlier messages at every message grow with the square of their number:
// DeepSeek-V3.2 takes 229,000,000 steps over an agent conversation of 5,003
// messages, which its conversation's limits allow (render_limits.h gives
// the measurements and the time a render may take at the caps).
//
// The budget of the current render lives in thread-local counters (a render
// runs on one thread); outside any render nothing is limited.
#pragma once

#include <cstddef>
#include <cstdint>

#include "promptcraft/jinja/render_limits.h"

namespace tavllm::jinja {

class RenderBudget {
 public:
  // Starts a render's budget on this thread, of `limits` or the thread's
  // lower ones (limit_thread); the one before it (outside any render:
  // unlimited) is back when this ends.
  explicit RenderBudget(const RenderLimits& limits);
  ~RenderBudget();
  RenderBudget(const RenderBudget&) = delete;
  RenderBudget& operator=(const RenderBudget&) = delete;

  // One evaluation step: a decrement on the hot paths.
  [[gnu::always_inline]] static void step() {
    if (--left_.steps < 0) [[unlikely]] out_of_steps();
  }
  // `n` steps at once (a builtin that walks n items).
  [[gnu::always_inline]] static void steps(uint64_t n) {
    // (Counts of items and statements stay far below 2**63.)
    if ((left_.steps -= static_cast<int64_t>(n)) < 0) [[unlikely]] out_of_steps();
  }
  // `count` times `each` steps.
  static void steps(uint64_t count, uint64_t each) {
    if (each != 0 && count > static_cast<uint64_t>(left_.steps) / each) [[unlikely]] out_of_steps();
    left_.steps -= static_cast<int64_t>(count * each);
  }
  // `n` bytes about to be built.
  [[gnu::always_inline]] static void bytes(uint64_t n) {
    if (n > left_.bytes) [[unlikely]] out_of_bytes();
    left_.bytes -= n;
  }
  // `count` pieces of `each` bytes (no overflow however large both are).
  static void bytes(uint64_t count, uint64_t each) {
    if (each != 0 && count > left_.bytes / each) [[unlikely]] out_of_bytes();
    left_.bytes -= count * each;
  }
  // Bytes charged for memory that is freed again.
  static void give_back(uint64_t n) {
    if (left_.bytes < left_.lowest_bytes) left_.lowest_bytes = left_.bytes;
    left_.bytes += n;
  }
  // Whether `count` pieces of `each` bytes would still fit, charging nothing.
  static bool fits(uint64_t count, uint64_t each) {
    return each == 0 || count <= left_.bytes / each;
  }
  // The memory backstop of the current render on this thread: the heap
  // its thread may hold while it runs (heap_backstop of its byte limit,
  // render_limits.h, or the thread's cap when lower). Template::render
  // tallies the heap against it.
  static int64_t heap_limit();
  // What the backstop's tally calls when the render's thread holds more
  // than `limit` bytes: the render ends at its next step with
  // TemplateRuntimeError "template rendering exceeded its limit of <limit>
  // bytes of memory". Allocates nothing and never throws (it runs inside an
  // allocation function).
  static void heap_exceeded(int64_t limit) noexcept;

  // Caps the limits of the renders that start on this thread from now on,
  // whatever limits they are given (0 lifts a cap), for builds instrumented
  // for fuzzing, where a step costs a hundred times more: a runaway input
  // then still stops within the fuzzer's time limit. `max_heap` caps their
  // memory backstop (heap_limit), for tests of the backstop.
  static void limit_thread(int64_t max_steps, uint64_t max_bytes, int64_t max_heap = 0);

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

  // The steps of reading or rewriting `n` bytes of text: one per
  // kBytesPerStep (decoding, case mapping and searching a few bytes cost
  // about as much as an expression node).
  static constexpr uint64_t kBytesPerStep = 16;
  static void scan(uint64_t n) { steps(n / kBytesPerStep); }

  // Working memory of a builtin (lists of pieces, a result being built):
  // charged as it grows, before it is allocated, and given back when the
  // builtin returns. A text it returns is charged again as built.
  class Scratch {
   public:
    Scratch() = default;
    explicit Scratch(uint64_t n) { add(n); }
    ~Scratch() {
      if (held_ != 0) give_back(held_);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    void add(uint64_t n) {
      bytes(n);
      held_ += n;
    }
    void add(uint64_t count, uint64_t each) {
      bytes(count, each);
      held_ += count * each;
    }

   private:
    uint64_t held_ = 0;
  };

 private:
  [[noreturn]] static void out_of_steps();
  [[noreturn]] static void out_of_bytes();
  // Throws the backstop's error when heap_exceeded was told.
  static void check_heap();

  int64_t saved_steps_;
  uint64_t saved_bytes_;
  uint64_t saved_lowest_;
  RenderLimits saved_limits_;
  int64_t saved_heap_hit_;
  int64_t saved_steps_at_heap_hit_;
  // What is left of both budgets, side by side (one thread-local address).
  // Initial-exec: the library is linked, not loaded later.
  struct Left {
    int64_t steps;
    uint64_t bytes;
    uint64_t lowest_bytes;  // the least `bytes` was before memory was given back
  };
  // constinit: other files then read them directly, without a call to a
  // thread-local initialisation function on every access.
  static constinit thread_local Left left_ __attribute__((tls_model("initial-exec")));
  static constinit thread_local Usage last_usage_;
  static constinit thread_local RenderLimits limits_;  // of the current render
  static constinit thread_local RenderLimits cap_;     // limit_thread's
  static constinit thread_local int64_t heap_cap_;     // limit_thread's
  // The backstop's limit once heap_exceeded was told (0: not told), and
  // the steps that were left then (the next step sees -1 instead).
  static constinit thread_local int64_t heap_hit_;
  static constinit thread_local int64_t steps_at_heap_hit_;
};

}  // namespace tavllm::jinja
