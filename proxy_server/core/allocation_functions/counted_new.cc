// Plain builds (sanitizer_allocator.h): the program's global allocation
// functions, replaced to report to the thread's heap tally
// (core/heap_tally.h) while one is on; otherwise they are malloc and free.
// Linked into a program as an object (tavllm_counted_new), never into a
// shared library: a program's own definitions are the ones every library of
// the process calls. Only what goes through them is counted (not malloc's
// own blocks), inline: a tallied render costs what an untallied one does,
// within the noise (bench/llama_honest_renders_bench). Sanitizer builds keep
// the sanitizer's functions (sanitizer_hooks.cc).
#include "core/allocation_functions/sanitizer_allocator.h"

#if !TAVLLM_SANITIZER_ALLOCATOR

#include <malloc.h>

#include <cstdlib>
#include <new>

#include "core/heap_tally.h"

namespace {

using tavllm::heap::detail::t_tally;

[[maybe_unused]] const bool g_marked = (tavllm::heap::detail::mark_counting(), true);

// A block is counted at the size asked for; given back at the size a sized
// delete names (the same, by the language's rule) or, by an unsized one, at
// the allocator's size of it, a few bytes more (malloc_usable_size: a call
// that sized deletes, nearly all of them, are spared).
void* counted(void* p, size_t n) {
  if (p == nullptr) throw std::bad_alloc();
  if (t_tally.on) tavllm::heap::detail::allocated(n);
  return p;
}

void* allocate(size_t n) {
  void* p = std::malloc(n ? n : 1);
  while (p == nullptr) {
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
    p = std::malloc(n ? n : 1);
  }
  return counted(p, n);
}

void* allocate_aligned(size_t n, std::align_val_t alignment) {
  const size_t align = static_cast<size_t>(alignment);
  const size_t size = n == 0 ? align : (n + align - 1) / align * align;
  if (size < n) throw std::bad_alloc();
  return counted(std::aligned_alloc(align, size), n);
}

void release(void* p) noexcept {
  if (p == nullptr) return;
  if (t_tally.on) tavllm::heap::detail::freed(malloc_usable_size(p));
  std::free(p);
}

void release(void* p, size_t n) noexcept {
  if (p == nullptr) return;
  if (t_tally.on) tavllm::heap::detail::freed(n);
  std::free(p);
}

}  // namespace

void* operator new(size_t n) { return allocate(n); }
void* operator new[](size_t n) { return allocate(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t n, const std::nothrow_t& tag) noexcept { return operator new(n, tag); }
void* operator new(size_t n, std::align_val_t a) { return allocate_aligned(n, a); }
void* operator new[](size_t n, std::align_val_t a) { return allocate_aligned(n, a); }
void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  try {
    return allocate_aligned(n, a);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t& tag) noexcept {
  return operator new(n, a, tag);
}

void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, size_t n) noexcept { release(p, n); }
void operator delete[](void* p, size_t n) noexcept { release(p, n); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, size_t n, std::align_val_t) noexcept { release(p, n); }
void operator delete[](void* p, size_t n, std::align_val_t) noexcept { release(p, n); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }

#endif  // !TAVLLM_SANITIZER_ALLOCATOR
