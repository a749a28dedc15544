// A file's bytes as they were at one instant, in memory of this process
// that nothing else can change.
//
// snapshot_file opens a regular file as FileReader does (a FIFO is never
// waited for), has the kernel copy it into an anonymous memory file
// (memfd; sendfile, so no page of this process is touched) and compares
// the file's identity (file_identity.h) after the copy with the one before
// it. A file written, truncated, grown or replaced meanwhile differs, and
// its copy may hold pieces of two versions: the copy is dropped and made
// again, up to `attempts` copies in all. A copy of an unchanged file is
// sealed: from then on no one, this process included, can write, grow or
// shrink it.
//
// Code that takes a file name reaches the copy through path(),
// "/proc/self/fd/<n>", which opens the memory file itself (whatever the
// open asks, the seals let it be read only). A mapping of it keeps the
// memory after the snapshot is gone.
//
// Memory: as much as the file, as shared memory (Shmem in /proc/meminfo,
// RssShmem of a process that maps it), which the kernel can only swap out,
// never drop; given back once the snapshot and every descriptor and
// mapping of its memory file are gone. The copy reads the file through the
// page cache as any read does: its pages stay there, reclaimable, until the
// kernel needs them.
//
// Thread safety: snapshot_file may run on many threads at once; a snapshot
// is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "core/file_identity.h"

namespace tavllm::fs {

// An open, sealed memory file. Not copyable; movable.
class FileSnapshot {
 public:
  FileSnapshot(int fd, FileIdentity file) : fd_(fd), file_(file) {}
  ~FileSnapshot();
  FileSnapshot(const FileSnapshot&) = delete;
  FileSnapshot& operator=(const FileSnapshot&) = delete;
  FileSnapshot(FileSnapshot&& other) noexcept;
  FileSnapshot& operator=(FileSnapshot&&) = delete;

  // "/proc/self/fd/<n>": valid while the snapshot lives.
  std::string path() const;
  // The memory file's descriptor; the snapshot's, closed with it.
  int descriptor() const { return fd_; }
  // The identity the file had before and after its copy.
  const FileIdentity& file() const { return file_; }

 private:
  int fd_ = -1;
  FileIdentity file_;
};

struct SnapshotOptions {
  // Copies made of a file that changes while it is copied before giving up.
  int attempts = 3;
  // Bytes asked of the kernel per call.
  size_t step_bytes = size_t{64} << 20;
  // Called on the copying thread after each step with the copy's number
  // (0 for the first) and the bytes it holds so far (tests step in there;
  // nothing else needs it).
  std::function<void(int copy, uint64_t copied)> after_step{};
};

// The snapshot of the regular file at `path`. Throws NotFoundError when it
// does not exist; IoError when it cannot be opened or is not a regular
// file, when the copy fails (memory for it included), and when it changed
// during each of `options.attempts` copies ("<path> changed while it was
// copied, <n> times"). Nothing is kept from a failure.
FileSnapshot snapshot_file(const std::string& path, const SnapshotOptions& options = {});

}  // namespace tavllm::fs
