#include "core/work_thread.h"

#include <signal.h>

#include <cstring>
#include <string>
#include <utility>

#include "core/errors.h"

namespace tavllm {
namespace {

std::string mib_text(size_t bytes) {
  const size_t mib = size_t{1} << 20;
  return bytes % mib == 0 ? std::to_string(bytes / mib) + " MiB" : std::to_string(bytes) + " bytes";
}

[[noreturn]] void cannot_start(size_t stack_bytes, int error) {
  throw RuntimeStateError("cannot start a thread with a stack of " + mib_text(stack_bytes) + ": " +
                          std::strerror(error));
}

// Owns a pthread attribute object.
class ThreadAttributes {
 public:
  explicit ThreadAttributes(size_t stack_bytes) : stack_bytes_(stack_bytes) {
    if (const int error = pthread_attr_init(&attr_); error != 0) cannot_start(stack_bytes, error);
    if (const int error = pthread_attr_setstacksize(&attr_, stack_bytes); error != 0) {
      pthread_attr_destroy(&attr_);
      cannot_start(stack_bytes, error);
    }
  }
  ~ThreadAttributes() { pthread_attr_destroy(&attr_); }
  ThreadAttributes(const ThreadAttributes&) = delete;
  ThreadAttributes& operator=(const ThreadAttributes&) = delete;

  const pthread_attr_t* get() const { return &attr_; }
  size_t stack_bytes() const { return stack_bytes_; }

 private:
  pthread_attr_t attr_{};
  size_t stack_bytes_;
};

}  // namespace

WorkThread::Task::~Task() = default;

void WorkThread::launch(std::unique_ptr<Task> task, size_t stack_bytes) {
  const ThreadAttributes attributes(stack_bytes);
  if (const int error = pthread_create(&thread_, attributes.get(), &WorkThread::start, task.get()); error != 0) {
    cannot_start(stack_bytes, error);
  }
  // The thread owns its task from here on.
  task.release();
  joinable_ = true;
}

void* WorkThread::start(void* task) noexcept {
  // An exception escaping the callable leaves this noexcept function: the
  // process ends through std::terminate, as with std::thread.
  const std::unique_ptr<Task> owned(static_cast<Task*>(task));
  owned->run();
  return nullptr;
}

WorkThread::~WorkThread() {
  if (joinable_) std::terminate();
}

WorkThread::WorkThread(WorkThread&& other) noexcept
    : thread_(other.thread_), joinable_(std::exchange(other.joinable_, false)) {}

WorkThread& WorkThread::operator=(WorkThread&& other) noexcept {
  if (joinable_) std::terminate();
  thread_ = other.thread_;
  joinable_ = std::exchange(other.joinable_, false);
  return *this;
}

void WorkThread::join() {
  if (!joinable_) throw RuntimeStateError("join of a thread that is not joinable");
  if (const int error = pthread_join(thread_, nullptr); error != 0) {
    throw RuntimeStateError(std::string("cannot join a thread: ") + std::strerror(error));
  }
  joinable_ = false;
}

namespace work_thread_internal {

void run_and_wait(const std::function<void()>& body, size_t stack_bytes) {
  // The thread is created with every signal blocked (it inherits the mask)
  // and sets the caller's mask as its first step; the caller keeps every
  // signal blocked until the thread has ended.
  sigset_t all;
  sigfillset(&all);
  sigset_t caller;
  pthread_sigmask(SIG_SETMASK, &all, &caller);
  struct Restore {
    const sigset_t& mask;
    ~Restore() { pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
  } restore{caller};
  WorkThread thread(
      [&] {
        pthread_sigmask(SIG_SETMASK, &caller, nullptr);
        body();
      },
      stack_bytes);
  thread.join();
}

}  // namespace work_thread_internal
}  // namespace tavllm
