// A per-thread tally of the heap: what a thread allocates less what it frees
// while a Tally lives on it. It stands beside the counted budgets of work on
// outside input (a chat template's render) as their memory backstop:
// whatever such work keeps that its own counts missed, the tally sees where
// it is allocated, and a thread past its limit is told once, through the
// callback it gave.
//
// Only a program linked with the counting object (tavllm_counted_new)
// reports to it, one way for each kind of build
// (allocation_functions/sanitizer_allocator.h):
//  - plain builds: the program's replaced operator new and delete
//    (allocation_functions/counted_new.cc) count the blocks that pass
//    through them, inline;
//  - AddressSanitizer and ThreadSanitizer builds (libFuzzer's among them):
//    the sanitizer keeps its own allocation functions, so that it still
//    reports a block released by the wrong one, and its allocator hooks
//    (allocation_functions/sanitizer_hooks.cc) count every block, malloc's
//    too.
// Either way a block counts at the size asked for (a plain build's unsized
// delete gives back the allocator's size of it, a few bytes more), where it
// is allocated and where it is freed, each on its own thread's tally.
// Elsewhere a Tally counts nothing (counting() is false) and never fires.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavllm::heap {

// Called once when the thread's net allocations pass `limit` bytes. Runs
// inside an allocation function or the sanitizer's hook: it must not
// allocate or throw.
using ExceededFn = void (*)(int64_t limit) noexcept;

// Counts this thread's allocations while it lives. Tallies nest: the inner
// one counts from zero and the outer one goes on where it was when the
// inner one ends (what the inner one kept counts for the outer one too).
class Tally {
 public:
  Tally(int64_t limit, ExceededFn exceeded) noexcept;
  ~Tally();
  Tally(const Tally&) = delete;
  Tally& operator=(const Tally&) = delete;

  // Bytes allocated less bytes freed on this thread since the tally began
  // (as asked for; freeing older blocks counts too).
  int64_t net() const noexcept;
  // The most net() has been.
  int64_t peak() const noexcept;
  // Whether this program's allocations report to the tally (it is linked
  // with the counting object, and in a sanitizer build the sanitizer took
  // its hooks).
  static bool counting() noexcept;

 private:
  bool was_on_;
  int64_t saved_net_;
  int64_t saved_peak_;
  int64_t saved_limit_;
  ExceededFn saved_exceeded_;
  bool saved_fired_;
};

namespace detail {

// The state the allocation functions update: constant-initialised, so that
// they read it without a guard.
struct ThreadTally {
  bool on = false;
  bool fired = false;
  int64_t net = 0;
  int64_t peak = 0;
  int64_t limit = INT64_MAX;
  ExceededFn exceeded = nullptr;
};
extern constinit thread_local ThreadTally t_tally;

// Calls the thread's callback, once.
void exceeded(ThreadTally& t) noexcept;

// What the counting allocation functions or hooks report (the bytes asked
// for, and given back), and that they are linked in.
// Inline: they run in the program, on every allocation of a tallied thread.
inline void allocated(size_t n) noexcept {
  ThreadTally& t = t_tally;
  t.net += static_cast<int64_t>(n);
  if (t.net > t.peak) {
    t.peak = t.net;
    if (t.net > t.limit && !t.fired) exceeded(t);
  }
}
inline void freed(size_t n) noexcept { t_tally.net -= static_cast<int64_t>(n); }
void mark_counting() noexcept;

}  // namespace detail
}  // namespace tavllm::heap
