// Sanitizer builds (sanitizer_allocator.h): the program keeps the
// sanitizer's own allocation functions, which record how each block was
// allocated and check its release against it (a replacement that calls
// malloc and free would hide from AddressSanitizer a new[] released by
// delete, a new by free, a malloc by delete or a sized delete of the wrong
// size), and the thread's heap tally is fed by the sanitizer's allocator
// hooks instead. They see every block of the thread, malloc's too, at the
// size asked for: what the sanitizer records of it, and gives back when it
// is released.
#include "core/allocation_functions/sanitizer_allocator.h"

#if TAVLLM_SANITIZER_ALLOCATOR

#include <cstddef>

#include "core/heap_tally.h"

namespace {

using tavllm::heap::detail::t_tally;

// Called on the allocating thread once the block is made. A block of no
// bytes is one byte to the sanitizers (ThreadSanitizer reports it here as
// none, and sizes it as one when it is freed).
void on_allocated(const volatile void*, size_t n) {
  if (t_tally.on) tavllm::heap::detail::allocated(n == 0 ? 1 : n);
}

// Called on the releasing thread before the block is released. A pointer
// the sanitizer does not hold (a double or wrong free) is left to its own
// report: AddressSanitizer's __sanitizer_get_allocated_size would end the
// program over it with a report of its own.
void on_released(const volatile void* p) {
  if (t_tally.on && p != nullptr && __sanitizer_get_ownership(p)) {
    tavllm::heap::detail::freed(__sanitizer_get_allocated_size(p));
  }
}

// The sanitizers keep a few hook pairs for the whole process (five in gcc
// 12's and clang 14's runtimes; libFuzzer takes one): where none is left,
// the program does not count (Tally::counting() says so).
[[maybe_unused]] const bool g_installed = [] {
  if (__sanitizer_install_malloc_and_free_hooks(on_allocated, on_released) == 0) return false;
  tavllm::heap::detail::mark_counting();
  return true;
}();

}  // namespace

#endif  // TAVLLM_SANITIZER_ALLOCATOR
