// The heap a fuzz target's work takes at its peak, under AddressSanitizer:
// the allocator's hooks keep the bytes in use and their peak, so that a
// target can hold what a stretch of work took against what it charged.
// In builds without AddressSanitizer nothing is counted (kHeapWatched is
// false and every peak is 0).
#pragma once

#include <cstdint>

#if defined(__SANITIZE_ADDRESS__)
#define TAVLLM_FUZZ_HEAP_WATCH 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAVLLM_FUZZ_HEAP_WATCH 1
#endif
#endif
#ifndef TAVLLM_FUZZ_HEAP_WATCH
#define TAVLLM_FUZZ_HEAP_WATCH 0
#endif

namespace tavllm::fuzz {

inline constexpr bool kHeapWatched = TAVLLM_FUZZ_HEAP_WATCH != 0;

// Installs the allocator's hooks: once, from LLVMFuzzerInitialize.
void watch_heap();

// The heap a stretch of work took at its peak above what was in use when it
// began. One at a time: a watch resets the peak the one before kept.
class HeapWatch {
 public:
  HeapWatch();
  int64_t peak() const;

 private:
  int64_t base_;
};

}  // namespace tavllm::fuzz
