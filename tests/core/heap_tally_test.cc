// The heap tally (core/heap_tally.h) in a program linked with the counting
// allocation functions, as every build kind counts: each allocation
// function's block at the size asked for, on the thread that allocates or
// frees it. In AddressSanitizer builds the sanitizer still reports a block
// released by the wrong function, while the tally counts.
#include "core/heap_tally.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace tavllm::heap {
namespace {

// A block read back through a volatile variable: the compiler can neither
// pair its allocation with its release (and warn, or elide both) nor know
// where it came from.
void* opaque(void* block) {
  void* volatile held = block;
  return held;
}

struct Allocation {
  const char* name;
  size_t size;
  std::function<void*(size_t)> allocate;
  std::function<void(void*, size_t)> release;
  // Whether the release names no size, so that the replaced functions of a
  // plain build give back the allocator's size of the block, a few bytes
  // more than asked for.
  bool unsized = false;
};

const std::vector<Allocation>& allocations() {
  static const std::vector<Allocation> rows = {
      {.name = "new, sized delete",
       .size = 1000,
       .allocate = [](size_t n) { return ::operator new(n); },
       .release = [](void* p, size_t n) { ::operator delete(p, n); }},
      {.name = "new[], sized delete[]",
       .size = 3000,
       .allocate = [](size_t n) { return ::operator new[](n); },
       .release = [](void* p, size_t n) { ::operator delete[](p, n); }},
      {.name = "new, unsized delete",
       .size = 1000,
       .allocate = [](size_t n) { return ::operator new(n); },
       .release = [](void* p, size_t) { ::operator delete(p); },
       .unsized = true},
      {.name = "nothrow new, delete",
       .size = 200,
       .allocate = [](size_t n) { return ::operator new(n, std::nothrow); },
       .release = [](void* p, size_t) { ::operator delete(p, std::nothrow); },
       .unsized = true},
      {.name = "aligned new, sized aligned delete",
       .size = 1000,
       .allocate = [](size_t n) { return ::operator new(n, std::align_val_t{64}); },
       .release = [](void* p, size_t n) { ::operator delete(p, n, std::align_val_t{64}); }},
      {.name = "aligned new[], aligned delete[]",
       .size = 1000,
       .allocate = [](size_t n) { return ::operator new[](n, std::align_val_t{256}); },
       .release = [](void* p, size_t) { ::operator delete[](p, std::align_val_t{256}); },
       .unsized = true},
  };
  return rows;
}

// Each allocation function's block is counted at the size asked for, and
// given back at the size named (an unsized release: at most the allocator's
// rounding more).
TEST(HeapTally, CountsEachAllocationFunctionAtTheSizeAskedFor) {
  ASSERT_TRUE(Tally::counting());
  for (const Allocation& row : allocations()) {
    SCOPED_TRACE(row.name);
    const Tally tally(INT64_MAX, nullptr);
    void* block = opaque(row.allocate(row.size));
    const int64_t held = tally.net();
    row.release(opaque(block), row.size);
    const int64_t after = tally.net();
    EXPECT_EQ(held, static_cast<int64_t>(row.size));
    EXPECT_LE(after, 0);
    EXPECT_GE(after, row.unsized ? -512 : 0);
    EXPECT_EQ(tally.peak(), static_cast<int64_t>(row.size));
  }
}

// A tally counts only its own thread: what another thread allocates is not
// seen, and a block another thread allocated counts where it is freed (the
// net then goes below zero).
TEST(HeapTally, CountsOnlyItsOwnThread) {
  ASSERT_TRUE(Tally::counting());
  constexpr size_t kSize = size_t{1} << 20;
  void* elsewhere = nullptr;
  {
    const Tally tally(INT64_MAX, nullptr);
    std::thread([&] { elsewhere = opaque(::operator new(kSize)); }).join();
    EXPECT_LT(tally.peak(), 64 << 10);
  }
  const Tally tally(INT64_MAX, nullptr);
  ::operator delete(opaque(elsewhere), kSize);
  EXPECT_EQ(tally.net(), -static_cast<int64_t>(kSize));
}

int g_exceeded_calls = 0;
int64_t g_exceeded_limit = 0;
void note_exceeded(int64_t limit) noexcept {
  ++g_exceeded_calls;
  g_exceeded_limit = limit;
}

// A thread past its limit is told once, with the limit; the allocation that
// passed it is made.
TEST(HeapTally, TellsOnceWhenTheThreadPassesItsLimit) {
  ASSERT_TRUE(Tally::counting());
  g_exceeded_calls = 0;
  const Tally tally(10'000, &note_exceeded);
  void* under = opaque(::operator new(6'000));
  const int calls_under = g_exceeded_calls;
  void* past = opaque(::operator new(6'000));
  const int calls_past = g_exceeded_calls;
  void* further = opaque(::operator new(6'000));
  const int calls_further = g_exceeded_calls;
  for (void* block : {under, past, further}) ::operator delete(block, 6'000);
  EXPECT_EQ(calls_under, 0);
  EXPECT_EQ(calls_past, 1);
  EXPECT_EQ(calls_further, 1);
  EXPECT_EQ(g_exceeded_limit, 10'000);
  EXPECT_EQ(tally.peak(), 18'000);
}

#if defined(__SANITIZE_ADDRESS__)
#define HEAP_TALLY_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HEAP_TALLY_TEST_ASAN 1
#endif
#endif

#ifdef HEAP_TALLY_TEST_ASAN
struct Mismatch {
  const char* name;
  std::function<void()> fault;
  const char* report;  // AddressSanitizer's, as a regular expression
};

// AddressSanitizer still sees a block released by the wrong function, a
// sized delete of the wrong size and a double free, while a tally counts
// the thread that does it.
TEST(HeapTallyDeathTest, AddressSanitizerReportsAMismatchWhileTheTallyCounts) {
  ASSERT_TRUE(Tally::counting());
  // Each fault runs in a fresh run of this program, which reports it without
  // symbolizing its stacks (most of a report's time; its kind is all that
  // is checked).
  const char* options = std::getenv("ASAN_OPTIONS");
  const std::string saved = options != nullptr ? options : "";
  setenv("ASAN_OPTIONS", (saved + ":symbolize=0").c_str(), 1);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::vector<Mismatch> rows = {
      {.name = "new[] released by delete",
       .fault = [] { ::operator delete(opaque(::operator new[](16))); },
       .report = "alloc-dealloc-mismatch \\(operator new \\[\\] vs operator delete\\)"},
      {.name = "new released by free",
       .fault = [] { std::free(opaque(::operator new(16))); },
       .report = "alloc-dealloc-mismatch \\(operator new vs free\\)"},
      {.name = "malloc released by delete",
       .fault = [] { ::operator delete(opaque(std::malloc(16))); },
       .report = "alloc-dealloc-mismatch \\(malloc vs operator delete\\)"},
      {.name = "a sized delete of the wrong size",
       .fault = [] { ::operator delete(opaque(::operator new(64)), 32); },
       .report = "new-delete-type-mismatch"},
      // The tally's hook leaves a block the sanitizer no longer holds to the
      // sanitizer's own report.
      {.name = "a double free",
       .fault =
           [] {
             void* volatile block = ::operator new(16);
             ::operator delete(block, 16);
             ::operator delete(block, 16);
           },
       .report = "attempting double-free"},
  };
  for (const Mismatch& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_DEATH(
        {
          const Tally tally(INT64_MAX, nullptr);
          row.fault();
        },
        row.report);
  }
  if (options != nullptr) {
    setenv("ASAN_OPTIONS", saved.c_str(), 1);
  } else {
    unsetenv("ASAN_OPTIONS");
  }
}
#endif

}  // namespace
}  // namespace tavllm::heap
