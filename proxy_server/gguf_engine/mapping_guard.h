// The guard of mapped model files: a fault in the pages of a model's file
// (the file truncated under its mapping) becomes a mark on that model, not
// a signal that ends the process.
//
// A program that serves GGUF models installs the guard once, at its start,
// from its main thread (install_mapping_guard); the library installs no
// signal handler of its own. With the guard installed, models are loaded
// with their files mapped (llama_model_load.h); without it, their weights
// are read into memory of their own.
//
// The guard is the process's SIGBUS handler. A fault at an address of a
// guarded mapping (MappingGuard) replaces that whole mapping with
// anonymous zero-filled pages, marks its owner and returns: the
// computation that faulted goes on over zeros, and its owner, seeing the
// mark, fails the request and loads the model again. Any other SIGBUS goes
// to the disposition the guard replaced (the default one ends the process
// as before).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace tavllm::gguf {

// Installs the guard; later calls do nothing. Throws Error when sigaction
// fails. Not thread-safe against another change of SIGBUS's disposition.
void install_mapping_guard();

// Whether install_mapping_guard has run in this process.
bool mapping_guard_installed();

// The guarded mappings of one model. Every range added is guarded until it
// is removed or the guard is destroyed; both happen before the pages are
// unmapped (an address unmapped may be another mapping's at once). A range
// cut stops being guarded before what is left of it is guarded again: the
// model's owner cuts ranges only while nothing computes on them (a load,
// a free). Not thread-safe: one thread adds and removes; the handler reads
// from any.
class MappingGuard {
 public:
  MappingGuard() = default;
  ~MappingGuard();
  MappingGuard(const MappingGuard&) = delete;
  MappingGuard& operator=(const MappingGuard&) = delete;

  // Guards [addr, addr + size) (nothing for size 0). Throws Error when the
  // process's table of guarded ranges is full (kMaxGuardedRanges); the
  // range is then not guarded.
  void add(void* addr, size_t size);
  // Stops guarding [addr, addr + size): what is left of each range it cut
  // is guarded again. Throws Error when the table has no slot left for such
  // a remainder, which then stays unguarded (the rest as said).
  void remove(void* addr, size_t size);

  // Whether a fault replaced one of the mappings (their pages now read as
  // zeros).
  bool faulted() const { return faulted_.load(std::memory_order_acquire); }

  // The ranges guarded now, as [begin, end) pairs, in the order they were
  // guarded.
  std::vector<std::pair<uintptr_t, uintptr_t>> ranges() const;

 private:
  struct Range {
    uintptr_t begin;
    uintptr_t end;
    size_t slot;  // in the process's table
  };
  // Guards [begin, end) in a free slot of the table; false when it is full.
  bool take(uintptr_t begin, uintptr_t end);

  std::vector<Range> ranges_;
  std::atomic<bool> faulted_{false};
};

// The process's table of guarded ranges holds this many at once: a model
// has one per file it is made of.
inline constexpr size_t kMaxGuardedRanges = 4096;

}  // namespace tavllm::gguf
