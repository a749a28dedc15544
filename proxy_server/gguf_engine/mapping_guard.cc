#include "gguf_engine/mapping_guard.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "core/errors.h"

namespace tavllm::gguf {
namespace {

// A guarded range of the process's table; free while `begin` is 0. Written
// under `table_mutex` (end and owner before begin, begin last), read by the
// handler without a lock.
struct Slot {
  std::atomic<uintptr_t> begin{0};
  std::atomic<uintptr_t> end{0};
  std::atomic<std::atomic<bool>*> faulted{nullptr};
};

std::array<Slot, kMaxGuardedRanges> table;
std::mutex table_mutex;

std::atomic<bool> installed{false};
struct sigaction previous {};

// The disposition the guard replaced, for a SIGBUS that is not a guarded
// mapping's.
void pass_on(int sig, siginfo_t* info, void* context) {
  if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
    previous.sa_sigaction(sig, info, context);
    return;
  }
  if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN && previous.sa_handler != nullptr) {
    previous.sa_handler(sig);
    return;
  }
  // The default action: a fault happens again as the handler returns, and
  // ends the process as it would have; a SIGBUS sent is sent again.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(SIGBUS, &fallback, nullptr);
  if (info == nullptr || info->si_code <= 0) raise(SIGBUS);
}

void on_sigbus(int sig, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  if (info != nullptr && info->si_code == BUS_ADRERR) {
    const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
    for (Slot& slot : table) {
      const uintptr_t begin = slot.begin.load(std::memory_order_acquire);
      if (begin == 0 || address < begin) continue;
      const uintptr_t end = slot.end.load(std::memory_order_acquire);
      if (address >= end) continue;
      // The whole range at once: one fault per mapping, whatever its
      // length. A raw system call: no interceptor of a sanitizer runs in
      // the handler.
      const long replaced = syscall(SYS_mmap, reinterpret_cast<void*>(begin), end - begin, PROT_READ,
                                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0);
      if (replaced == static_cast<long>(begin)) {
        if (std::atomic<bool>* faulted = slot.faulted.load(std::memory_order_acquire)) {
          faulted->store(true, std::memory_order_release);
        }
        errno = saved_errno;
        return;
      }
      break;
    }
  }
  errno = saved_errno;
  pass_on(sig, info, context);
}

void free_slot(size_t slot) { table[slot].begin.store(0, std::memory_order_release); }

Error table_full() {
  return Error("Too many mapped model files at once: at most " + std::to_string(kMaxGuardedRanges) +
               " ranges are guarded");
}

}  // namespace

void install_mapping_guard() {
  static std::mutex install_mutex;
  const std::lock_guard<std::mutex> lock(install_mutex);
  if (installed.load()) return;
  struct sigaction action {};
  action.sa_sigaction = &on_sigbus;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGBUS, &action, &previous) != 0) {
    throw Error(std::string("Cannot install the handler of SIGBUS: ") + std::strerror(errno));
  }
  installed.store(true);
}

bool mapping_guard_installed() { return installed.load(); }

MappingGuard::~MappingGuard() {
  const std::lock_guard<std::mutex> lock(table_mutex);
  for (const Range& r : ranges_) free_slot(r.slot);
}

bool MappingGuard::take(uintptr_t begin, uintptr_t end) {
  size_t i = 0;
  while (i < table.size() && table[i].begin.load(std::memory_order_relaxed) != 0) ++i;
  if (i == table.size()) return false;
  table[i].end.store(end, std::memory_order_relaxed);
  table[i].faulted.store(&faulted_, std::memory_order_relaxed);
  table[i].begin.store(begin, std::memory_order_release);
  ranges_.push_back({begin, end, i});
  return true;
}

void MappingGuard::add(void* addr, size_t size) {
  if (size == 0) return;
  const auto begin = reinterpret_cast<uintptr_t>(addr);
  const std::lock_guard<std::mutex> lock(table_mutex);
  if (!take(begin, begin + size)) throw table_full();
}

void MappingGuard::remove(void* addr, size_t size) {
  const auto cut_begin = reinterpret_cast<uintptr_t>(addr);
  const uintptr_t cut_end = cut_begin + size;
  const std::lock_guard<std::mutex> lock(table_mutex);
  std::vector<std::pair<uintptr_t, uintptr_t>> left;
  std::vector<Range> kept;
  for (const Range& r : ranges_) {
    if (r.end <= cut_begin || r.begin >= cut_end) {
      kept.push_back(r);
      continue;
    }
    free_slot(r.slot);
    if (r.begin < cut_begin) left.emplace_back(r.begin, cut_begin);
    if (r.end > cut_end) left.emplace_back(cut_end, r.end);
  }
  ranges_ = std::move(kept);
  bool all_taken = true;
  for (const auto& [begin, end] : left) all_taken = take(begin, end) && all_taken;
  if (!all_taken) throw table_full();
}

std::vector<std::pair<uintptr_t, uintptr_t>> MappingGuard::ranges() const {
  std::vector<std::pair<uintptr_t, uintptr_t>> out;
  for (const Range& r : ranges_) out.emplace_back(r.begin, r.end);
  return out;
}

}  // namespace tavllm::gguf
