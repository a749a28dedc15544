// Threads with a stack of a known size, for the work that recurses: chat
// templates (our engine and llama.cpp's) and the model runtimes.
//
// A std::thread gets glibc's default stack, which is the shell's
// `ulimit -s` (2 MiB when that is unlimited), and the main thread's stack is
// that limit too. The recursion bounds of the template engines were measured
// against kWorkThreadStackBytes; every thread that renders a template or
// calls a runtime is a WorkThread (or runs inside run_on_work_thread), so
// the bounds hold whatever the limit is.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace tavllm {

// The stack of a work thread. Our template engine's deepest accepted
// template needs, at most over every rule of the grammar nested or chained
// to the nesting limit and rendered (the worst: a chain of 995 calls; each
// need bisected to 4 KiB on threads of shrinking stack):
//   plain build              0.67 MiB
//   AddressSanitizer + UBSan 4.61 MiB (gcc 12; clang 14: 4.56 MiB)
//   ThreadSanitizer          1.60 MiB (gcc 12; 0.75 MiB of it is the
//                            thread state it keeps at the stack's top)
// The plain size is the one llama.cpp's template bounds are measured
// against. Sanitizer builds instrument llama.cpp's template engine too
// (cmake/llama_instrumented.cmake), whose frames grow there more than ours:
// its deepest render at its depth bound, a value nested 16,000 levels
// written as JSON, needs 5.0 MiB in the plain build, 32.4 MiB under
// AddressSanitizer (gcc 12; clang 14: 28.8 MiB) and 6.2 MiB under
// ThreadSanitizer (bisected to 128 KiB). AddressSanitizer builds get about
// twice that, 64 MiB; ThreadSanitizer builds 16 MiB, more than twice
// llama.cpp's need there with the thread state.
#if defined(__SANITIZE_ADDRESS__)  // gcc
#define TAVLLM_WORK_THREAD_ASAN 1
#elif defined(__SANITIZE_THREAD__)
#define TAVLLM_WORK_THREAD_TSAN 1
#elif defined(__has_feature)  // clang
#if __has_feature(address_sanitizer)
#define TAVLLM_WORK_THREAD_ASAN 1
#elif __has_feature(thread_sanitizer)
#define TAVLLM_WORK_THREAD_TSAN 1
#endif
#endif

#if defined(TAVLLM_WORK_THREAD_ASAN)
inline constexpr size_t kWorkThreadStackBytes = size_t{64} << 20;
#elif defined(TAVLLM_WORK_THREAD_TSAN)
inline constexpr size_t kWorkThreadStackBytes = size_t{16} << 20;
#else
inline constexpr size_t kWorkThreadStackBytes = size_t{8} << 20;
#endif
#undef TAVLLM_WORK_THREAD_ASAN
#undef TAVLLM_WORK_THREAD_TSAN

// A thread of execution with a stack of `stack_bytes` (glibc takes the
// thread's record and static thread-local storage, a few KiB, out of it; the
// guard page comes on top), otherwise like a std::thread: it runs a copy of
// the callable it is given (move-only callables too; arguments are bound by
// the caller, in a lambda), must be joined before it is destroyed or
// assigned over (else std::terminate), and an exception escaping the
// callable ends the process (std::terminate).
//
// Creating one throws RuntimeStateError when the system cannot start a
// thread with that stack (too little memory or address space, too many
// threads); it never starts one with a smaller stack. Nothing runs then.
//
// Movable, not copyable. One thread joins a WorkThread; joinable() and
// join() are not safe against each other from several threads (as with
// std::thread).
class WorkThread {
 public:
  WorkThread() noexcept = default;
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, WorkThread>>>
  explicit WorkThread(F&& fn, size_t stack_bytes = kWorkThreadStackBytes) {
    launch(std::make_unique<TaskOf<std::decay_t<F>>>(std::forward<F>(fn)), stack_bytes);
  }
  ~WorkThread();
  WorkThread(WorkThread&& other) noexcept;
  WorkThread& operator=(WorkThread&& other) noexcept;
  WorkThread(const WorkThread&) = delete;
  WorkThread& operator=(const WorkThread&) = delete;

  bool joinable() const noexcept { return joinable_; }
  // Waits for the callable to return; then joinable() is false. Throws
  // RuntimeStateError when the thread is not joinable or is the caller.
  void join();
  // For pthread_kill and the like. REQUIRES: joinable().
  pthread_t native_handle() const noexcept { return thread_; }

 private:
  struct Task {
    virtual ~Task();
    virtual void run() = 0;
  };
  template <class F>
  struct TaskOf final : Task {
    template <class G>
    explicit TaskOf(G&& g) : fn(std::forward<G>(g)) {}
    void run() override { fn(); }
    F fn;
  };

  void launch(std::unique_ptr<Task> task, size_t stack_bytes);
  static void* start(void* task) noexcept;

  pthread_t thread_{};
  bool joinable_ = false;
};

namespace work_thread_internal {
// Runs `body` (which must not throw) on a WorkThread of `stack_bytes` with
// the signal handling described at run_on_work_thread, and waits for it.
void run_and_wait(const std::function<void()>& body, size_t stack_bytes);
}  // namespace work_thread_internal

// Runs `fn()` on a WorkThread of `stack_bytes` and waits for it: the
// calling thread's work, on a stack of a known size (the command line runs
// its commands so, as the main thread's stack is whatever `ulimit -s`
// says). Returns what `fn` returns; rethrows, on the calling thread, what
// `fn` throws (any type, UserInterrupt included); throws RuntimeStateError
// when the thread cannot be started (`fn` has not run then).
//
// Signals behave as if the caller ran `fn` itself: the thread starts with
// the caller's signal mask (so the threads it starts inherit that mask), and
// the caller blocks every signal while it waits, so that a signal sent to
// the process reaches the work thread or the threads it starts, never the
// waiting caller. The caller's mask is restored before this returns.
template <class F>
std::invoke_result_t<F&> run_on_work_thread(F&& fn, size_t stack_bytes = kWorkThreadStackBytes) {
  using Result = std::invoke_result_t<F&>;
  static_assert(!std::is_reference_v<Result>, "the result is returned by value");
  std::exception_ptr failure;
  [[maybe_unused]] std::conditional_t<std::is_void_v<Result>, bool, std::optional<Result>> result{};
  work_thread_internal::run_and_wait(
      [&] {
        try {
          if constexpr (std::is_void_v<Result>) {
            fn();
          } else {
            result.emplace(fn());
          }
        } catch (...) {
          failure = std::current_exception();
        }
      },
      stack_bytes);
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<Result>) return std::move(*result);
}

}  // namespace tavllm
