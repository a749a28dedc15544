/*
 * Keeps each thread's tally state and swaps it around a Tally's lifetime: the constructor saves
 * the thread's current counts and starts from zero, and the destructor folds what the inner scope
 * kept back into the saved outer counts.
 */
#include "core/heap_tally.h"

#include <atomic>

namespace tavllm::heap {
namespace detail {

constinit thread_local ThreadTally t_tally;

namespace {
std::atomic<bool> g_counting{false};
}  // namespace

void exceeded(ThreadTally& t) noexcept {
  t.fired = true;
  if (t.exceeded) t.exceeded(t.limit);
}

void mark_counting() noexcept { g_counting.store(true, std::memory_order_relaxed); }

}  // namespace detail

Tally::Tally(int64_t limit, ExceededFn exceeded) noexcept {
  detail::ThreadTally& t = detail::t_tally;
  was_on_ = t.on;
  saved_net_ = t.net;
  saved_peak_ = t.peak;
  saved_limit_ = t.limit;
  saved_exceeded_ = t.exceeded;
  saved_fired_ = t.fired;
  t = {.on = true, .fired = false, .net = 0, .peak = 0, .limit = limit, .exceeded = exceeded};
}

Tally::~Tally() {
  detail::ThreadTally& t = detail::t_tally;
  const int64_t kept = t.net;
  // Example: outer net 100 and peak 150, inner peak 80 and net 30; the outer resumes at net 130
  // with peak max(150, 180) = 180.
  const int64_t inner_peak = saved_net_ + t.peak;
  t.on = was_on_;
  t.net = saved_net_ + kept;
  t.peak = saved_peak_ > inner_peak ? saved_peak_ : inner_peak;
  t.limit = saved_limit_;
  t.exceeded = saved_exceeded_;
  t.fired = saved_fired_;
}

int64_t Tally::net() const noexcept { return detail::t_tally.net; }

int64_t Tally::peak() const noexcept { return detail::t_tally.peak; }

bool Tally::counting() noexcept { return detail::g_counting.load(std::memory_order_relaxed); }

}  // namespace tavllm::heap
