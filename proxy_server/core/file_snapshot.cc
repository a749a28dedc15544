/*
 * Copies a regular file into a sealed memfd. snapshot_file opens the file through FileReader,
 * records its identity, and has copy_of move the bytes with sendfile. It keeps the copy only if
 * the identity afterwards matches the one before. OwnedFd closes every rejected copy, and release
 * hands the accepted one to FileSnapshot.
 */
#include "core/file_snapshot.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "core/errors.h"
#include "core/file_stream.h"

namespace tavllm::fs {
namespace {

// What one call of sendfile moves at most (Linux's own cap).
constexpr size_t kSendfileMax = 0x7ffff000;

// Closes a descriptor unless it is released.
class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}
  OwnedFd& operator=(OwnedFd&&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

[[noreturn]] void throw_copy_failure(const std::string& path, int err) {
  throw IoError("Cannot copy " + path + " into memory: " + std::strerror(err));
}

// A new memory file holding the first `size` bytes of `from` (copy number
// `number`), or nullopt when the file ended before them (it shrank).
std::optional<OwnedFd> copy_of(const std::string& path, int from, uint64_t size, int number,
                               const SnapshotOptions& options) {
  OwnedFd copy(::memfd_create("file snapshot", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (copy.get() < 0) throw_copy_failure(path, errno);
  // A step of 0 would never advance, so the step is held to 1..kSendfileMax. A 150 MiB file with
  // the default 64 MiB step is copied as 64, 64 and 22 MiB.
  const size_t step = std::clamp<size_t>(options.step_bytes, 1, kSendfileMax);
  off_t offset = 0;
  while (static_cast<uint64_t>(offset) < size) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(step, size - static_cast<uint64_t>(offset)));
    const ssize_t n = ::sendfile(copy.get(), from, &offset, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_copy_failure(path, errno);
    }
    // Zero bytes before `size` means the file got shorter since its identity was read.
    if (n == 0) return std::nullopt;
    if (options.after_step) options.after_step(number, static_cast<uint64_t>(offset));
  }
  return copy;
}

}  // namespace

FileSnapshot::~FileSnapshot() {
  if (fd_ >= 0) ::close(fd_);
}

FileSnapshot::FileSnapshot(FileSnapshot&& other) noexcept : fd_(std::exchange(other.fd_, -1)), file_(other.file_) {}

std::string FileSnapshot::path() const { return "/proc/self/fd/" + std::to_string(fd_); }

FileSnapshot snapshot_file(const std::string& path, const SnapshotOptions& options) {
  const FileReader reader(path);
  const int from = reader.descriptor();
  const int attempts = std::max(options.attempts, 1);
  for (int attempt = 0; attempt < attempts; ++attempt) {
    const std::optional<FileIdentity> before = file_identity(from);
    if (!before) throw IoError("Cannot read " + path + ": " + std::strerror(errno));
    std::optional<OwnedFd> copy = copy_of(path, from, static_cast<uint64_t>(before->size), attempt, options);
    // When the file shrank or changed, the OwnedFd goes out of scope here and its memfd is closed
    // before the next attempt.
    if (!copy || file_identity(from) != before) continue;
    // F_SEAL_SEAL makes the seal set final, so no holder of the descriptor can lift the write,
    // grow or shrink seals.
    if (::fcntl(copy->get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
      throw_copy_failure(path, errno);
    }
    return FileSnapshot(copy->release(), *before);
  }
  throw IoError(path + " changed while it was copied, " + std::to_string(attempts) +
                (attempts == 1 ? " time" : " times"));
}

}  // namespace tavllm::fs
