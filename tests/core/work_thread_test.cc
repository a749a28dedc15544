#include "core/work_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "core/errors.h"

namespace tavllm {
namespace {

// The calling thread's stack as glibc describes it.
struct StackSpan {
  uintptr_t low = 0;
  size_t size = 0;
};

StackSpan current_stack() {
  pthread_attr_t attr;
  EXPECT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
  void* low = nullptr;
  size_t size = 0;
  EXPECT_EQ(pthread_attr_getstack(&attr, &low, &size), 0);
  pthread_attr_destroy(&attr);
  return {reinterpret_cast<uintptr_t>(low), size};
}

// Touches the stack `depth` bytes below the caller's frame, in 64 KiB
// frames (a frame of each size is all the compiler may place).
__attribute__((noinline)) uintptr_t reach_down(size_t depth) {
  volatile char frame[64 << 10];
  frame[0] = 1;
  frame[sizeof frame - 1] = 1;
  if (depth <= sizeof frame) return reinterpret_cast<uintptr_t>(&frame[0]);
  const uintptr_t deepest = reach_down(depth - sizeof frame);
  frame[1] = 2;  // no tail call: the frame stays while the callee runs
  return deepest;
}

TEST(WorkThread, HasTheStackItWasGivenAndCanUseIt) {
  struct Case {
    const char* name;
    size_t stack_bytes;
  };
  const Case cases[] = {
      {.name = "the work thread's size", .stack_bytes = kWorkThreadStackBytes},
      {.name = "one MiB", .stack_bytes = size_t{1} << 20},
      // Larger than any `ulimit -s` of a shell is likely to be.
      {.name = "64 MiB and a page", .stack_bytes = (size_t{64} << 20) + 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StackSpan span;
    uintptr_t here = 0;
    uintptr_t deepest = 0;
    WorkThread thread([&] {
      span = current_stack();
      here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
      // The stack below this frame is there to use, down to its end but for
      // what instrumented frames add to reach_down's (AddressSanitizer: 0.5%
      // of each). Above the frame, glibc keeps the thread's record and
      // static thread-local storage, where ThreadSanitizer keeps its 0.75
      // MiB thread state.
      const size_t below = here - span.low;
      const size_t margin = (size_t{256} << 10) + below / 64;
      deepest = reach_down(below > margin ? below - margin : 0);
    }, c.stack_bytes);
    ASSERT_TRUE(thread.joinable());
    thread.join();
    EXPECT_FALSE(thread.joinable());
    EXPECT_GE(span.size, c.stack_bytes);
    EXPECT_GT(here, span.low);
    EXPECT_LE(here, span.low + span.size);
    EXPECT_GE(deepest, span.low);
    EXPECT_LT(deepest, span.low + (size_t{512} << 10) + span.size / 64);
  }
}

TEST(WorkThread, MovesLikeAThreadAndRunsMoveOnlyCallables) {
  auto value = std::make_unique<int>(7);
  std::atomic<int> seen{0};
  WorkThread first([value = std::move(value), &seen] { seen = *value; });
  WorkThread second(std::move(first));
  EXPECT_FALSE(first.joinable());
  ASSERT_TRUE(second.joinable());
  WorkThread third;
  EXPECT_FALSE(third.joinable());
  third = std::move(second);
  EXPECT_FALSE(second.joinable());
  third.join();
  EXPECT_EQ(seen.load(), 7);
  EXPECT_THROW(third.join(), RuntimeStateError);
}

TEST(WorkThread, AStackTheSystemCannotGiveIsAnErrorAndNothingRuns) {
  struct Case {
    const char* name;
    size_t stack_bytes;
  };
  const Case cases[] = {
      {.name = "below the least a thread may have", .stack_bytes = 1024},
      // More than the address space holds.
      {.name = "a stack of 2^60 bytes", .stack_bytes = size_t{1} << 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> ran{false};
    try {
      WorkThread thread([&] { ran = true; }, c.stack_bytes);
      thread.join();
      ADD_FAILURE() << "started";
    } catch (const RuntimeStateError& e) {
      EXPECT_NE(std::string(e.what()).find("cannot start a thread with a stack of "), std::string::npos) << e.what();
    }
    EXPECT_FALSE(ran.load());
    EXPECT_THROW(run_on_work_thread([&] { ran = true; }, c.stack_bytes), RuntimeStateError);
    EXPECT_FALSE(ran.load());
  }
}

TEST(RunOnWorkThread, ReturnsTheResultFromAThreadWithTheStack) {
  const pthread_t caller = pthread_self();
  const auto [other_thread, size] = run_on_work_thread([&] {
    return std::pair{pthread_equal(pthread_self(), caller) == 0, current_stack().size};
  });
  EXPECT_TRUE(other_thread);
  EXPECT_GE(size, kWorkThreadStackBytes);
  int runs = 0;
  run_on_work_thread([&] { ++runs; });
  EXPECT_EQ(runs, 1);
}

TEST(RunOnWorkThread, RethrowsWhatTheFunctionThrowsOnTheCaller) {
  try {
    run_on_work_thread([]() -> int { throw ValueError("bad value"); });
    ADD_FAILURE() << "nothing thrown";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "bad value");
  }
  // Not a std::exception: it passes generic handlers, and this one too.
  EXPECT_THROW(run_on_work_thread([] { throw UserInterrupt(); }), UserInterrupt);
  EXPECT_THROW(run_on_work_thread([] { throw 42; }), int);
}

bool blocked(const sigset_t& mask, int signal) { return sigismember(&mask, signal) == 1; }

TEST(RunOnWorkThread, TheThreadHasTheCallersSignalMaskAndTheCallerKeepsIt) {
  sigset_t usr2;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  sigset_t before;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr2, &before), 0);
  sigset_t callers;
  pthread_sigmask(SIG_SETMASK, nullptr, &callers);
  sigset_t inside;
  run_on_work_thread([&] { pthread_sigmask(SIG_SETMASK, nullptr, &inside); });
  sigset_t after;
  pthread_sigmask(SIG_SETMASK, nullptr, &after);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  for (const int signal : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2, SIGHUP}) {
    SCOPED_TRACE(signal);
    EXPECT_EQ(blocked(inside, signal), blocked(callers, signal));
    EXPECT_EQ(blocked(after, signal), blocked(callers, signal));
  }
  EXPECT_TRUE(blocked(inside, SIGUSR2));
}

// A signal sent to the process while the caller waits is taken by the work
// thread, as it would have been by the caller. Linux gives a signal sent to
// the process to its main thread when that thread takes it, so without the
// caller's blocking the handler would run on the caller. Run in a process of
// its own, where no other thread could take it.
std::atomic<bool> g_on_work_thread{false};
std::atomic<pthread_t> g_work_thread{};

void note_handler_thread(int) {
  g_on_work_thread = pthread_equal(pthread_self(), g_work_thread.load()) != 0;
}

void process_signal_reaches_the_work_thread() {
  struct sigaction action {};
  action.sa_handler = note_handler_thread;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGUSR1, &action, nullptr) != 0) std::_Exit(3);
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);
  run_on_work_thread([&] {
    g_work_thread = pthread_self();
    // A signal a thread sends to its process that only this thread takes
    // is handled before kill returns.
    if (kill(getpid(), SIGUSR1) != 0) std::_Exit(4);
  });
  std::_Exit(g_on_work_thread ? 0 : 5);
}

TEST(RunOnWorkThread, ASignalToTheProcessReachesTheWorkThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(process_signal_reaches_the_work_thread(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tavllm
