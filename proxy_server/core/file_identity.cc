/*
 * Reads a file's identity with stat or fstat, both passed through one converter; a failed call
 * gives nullopt.
 */
#include "core/file_identity.h"

#include <sys/stat.h>

namespace tavllm::fs {
namespace {

FileIdentity identity_of(const struct stat& st) {
  // Keeps the nanosecond part of both times, so a change within the same second still compares
  // unequal.
  return FileIdentity{.device = static_cast<uint64_t>(st.st_dev),
                      .inode = static_cast<uint64_t>(st.st_ino),
                      .size = static_cast<int64_t>(st.st_size),
                      .mtime_seconds = static_cast<int64_t>(st.st_mtim.tv_sec),
                      .mtime_nanoseconds = static_cast<int64_t>(st.st_mtim.tv_nsec),
                      .ctime_seconds = static_cast<int64_t>(st.st_ctim.tv_sec),
                      .ctime_nanoseconds = static_cast<int64_t>(st.st_ctim.tv_nsec)};
}

}  // namespace

std::optional<FileIdentity> file_identity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return identity_of(st);
}

std::optional<FileIdentity> file_identity(int fd) {
  struct stat st {};
  // On failure errno stays as fstat set it, and snapshot_file quotes it in its message.
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return identity_of(st);
}

}  // namespace tavllm::fs
