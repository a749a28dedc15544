#include "support/heap_watch.h"

#include <atomic>
#include <cstddef>

#include "core/allocation_functions/sanitizer_allocator.h"  // the sanitizer's allocator interface

namespace tavllm::fuzz {
namespace {

std::atomic<int64_t> g_in_use{0};
std::atomic<int64_t> g_peak{0};

#if TAVLLM_FUZZ_HEAP_WATCH
void on_malloc(const volatile void*, size_t size) {
  const int64_t now = g_in_use.fetch_add(static_cast<int64_t>(size), std::memory_order_relaxed) +
                      static_cast<int64_t>(size);
  int64_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

// A pointer AddressSanitizer does not own (a double or wrong free) is left
// to its own report: __sanitizer_get_allocated_size would abort on it first.
void on_free(const volatile void* p) {
  if (p == nullptr || !__sanitizer_get_ownership(p)) return;
  g_in_use.fetch_sub(static_cast<int64_t>(__sanitizer_get_allocated_size(p)), std::memory_order_relaxed);
}
#endif

}  // namespace

void watch_heap() {
#if TAVLLM_FUZZ_HEAP_WATCH
  __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
#endif
}

HeapWatch::HeapWatch() : base_(g_in_use.load(std::memory_order_relaxed)) {
  g_peak.store(base_, std::memory_order_relaxed);
}

int64_t HeapWatch::peak() const { return g_peak.load(std::memory_order_relaxed) - base_; }

}  // namespace tavllm::fuzz
