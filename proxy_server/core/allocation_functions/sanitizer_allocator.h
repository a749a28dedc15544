// Whether this build's allocator belongs to a sanitizer that checks
// allocation against release (AddressSanitizer, ThreadSanitizer): then
// TAVLLM_SANITIZER_ALLOCATOR is 1, and the heap tally is fed by the
// sanitizer's allocator hooks (sanitizer_hooks.cc) instead of replaced
// allocation functions (counted_new.cc). Exactly one of the two counts in a
// program; each compiles to nothing in the other kind of build.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)  // gcc
#define TAVLLM_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)  // clang
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TAVLLM_SANITIZER_ALLOCATOR 1
#endif
#endif

#ifndef TAVLLM_SANITIZER_ALLOCATOR
#define TAVLLM_SANITIZER_ALLOCATOR 0
#endif

#if TAVLLM_SANITIZER_ALLOCATOR
#include <cstddef>

// The sanitizers' allocator interface (<sanitizer/allocator_interface.h>,
// which gcc does not ship).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                              void (*free_hook)(const volatile void*));
int __sanitizer_get_ownership(const volatile void* p);
size_t __sanitizer_get_allocated_size(const volatile void* p);
}
#endif
