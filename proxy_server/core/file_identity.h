// A file as stat identifies it, to tell whether it changed between two
// looks.
//
// A file copied in, replaced or removed since differs in its device or
// inode; one written, truncated or grown in place, in its size or its
// modification and change times (kept to the nanosecond). The change time
// is the one a writer cannot set back (touch sets the modification time
// only). Linux 6.13 and later give ext4, xfs, btrfs and tmpfs files a
// change after a stat a time of its own, so a write that follows a look is
// always seen; older kernels and other file systems stamp changes with a
// clock of a few milliseconds, and a write within one tick of the change
// before the look may keep its times. A file written through a shared
// mapping gets new times only when the kernel next catches the write (the
// first write to each page after it was written back), not at every one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tavllm::fs {

struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t mtime_seconds = 0;
  int64_t mtime_nanoseconds = 0;
  int64_t ctime_seconds = 0;
  int64_t ctime_nanoseconds = 0;

  bool operator==(const FileIdentity&) const = default;
};

// The identity of the file at `path` (links followed); nullopt when stat
// fails.
std::optional<FileIdentity> file_identity(const std::string& path);

// The identity of the open file `fd`; nullopt when fstat fails.
std::optional<FileIdentity> file_identity(int fd);

}  // namespace tavllm::fs
