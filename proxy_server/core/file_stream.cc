/*
 * Implements FileReader and AtomicFileWriter over raw POSIX descriptors. The reader opens without
 * blocking and checks through fstat that the opened file is regular. The writer creates a uniquely
 * named temporary file beside the target, then appends with write. commit flushes, closes and
 * renames it, and the destructor removes the temporary file unless commit succeeded.
 */
#include "core/file_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "core/errors.h"

namespace tavllm::fs {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

// The pid, a process-wide counter and the clock; O_EXCL catches the rest.
std::string temp_name_for(const std::string& target_name) {
  static std::atomic<unsigned long> counter{0};
  const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
  // For target "log.txt" in pid 4321 with counter 0 this gives ".log.txt.tmp.4321.s0.<ticks>",
  // with the ticks cut to their low 24 bits.
  return "." + target_name + ".tmp." + std::to_string(::getpid()) + ".s" + std::to_string(counter.fetch_add(1)) +
         "." + std::to_string(ticks & 0xffffff);
}

}  // namespace

FileReader::FileReader(const std::string& path) : name_(path) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; regular files
  // ignore the flag.
  fd_ = ::open(name_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd_ < 0) {
    const int err = errno;
    if (err == ENOENT) throw NotFoundError("No such file: " + name_);
    throw IoError("Cannot open " + name_ + ": " + errno_text(err));
  }
  struct stat st;
  // The fstat on the open descriptor checks the file actually opened. fd_ is closed here by hand
  // because no destructor runs when a constructor throws.
  if (::fstat(fd_, &st) != 0) {
    const int err = errno;
    ::close(fd_);
    throw IoError("Cannot read " + name_ + ": " + errno_text(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd_);
    throw IoError("Cannot read " + name_ + ": not a regular file");
  }
  size_ = static_cast<size_t>(st.st_size);
}

FileReader::~FileReader() {
  if (fd_ >= 0) ::close(fd_);
}

FileReader::FileReader(FileReader&& other) noexcept
    : name_(std::move(other.name_)), fd_(other.fd_), size_(other.size_) {
  other.fd_ = -1;
}

size_t FileReader::read(char* data, size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd_, data, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) throw IoError("Cannot read " + name_ + ": " + errno_text(errno));
  }
}

AtomicFileWriter::AtomicFileWriter(const std::string& path) : target_(path) {
  const std::filesystem::path p(path);
  folder_ = p.parent_path().string();
  const std::string name = p.filename().string();
  if (name.empty() || name == "." || name == "..") throw IoError("Cannot write " + target_ + ": not a file name");
  if (folder_.empty()) folder_ = ".";
  // Tries up to 100 names and moves on only when a name already exists. Any other failure stops
  // the loop, and its errno is reported below.
  for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
    temp_ = folder_ + "/" + temp_name_for(name);
    fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ < 0 && errno != EEXIST) break;
  }
  if (fd_ < 0) throw IoError("Cannot write " + target_ + ": " + errno_text(errno));
}

AtomicFileWriter::~AtomicFileWriter() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_) ::unlink(temp_.c_str());
}

void AtomicFileWriter::write(std::string_view data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw IoError("Cannot write " + target_ + ": " + errno_text(errno));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void AtomicFileWriter::commit() {
  // The first error wins: an fsync failure is reported over a close failure, and nothing is
  // renamed unless both succeeded. fd_ is cleared either way, so a throw leaves committed_ false
  // and the destructor unlinks the temporary file.
  int err = ::fsync(fd_) == 0 ? 0 : errno;
  const int close_rc = ::close(fd_);
  const int close_err = close_rc == 0 ? 0 : errno;
  fd_ = -1;
  if (err == 0) err = close_err;
  if (err == 0 && ::rename(temp_.c_str(), target_.c_str()) != 0) err = errno;
  if (err != 0) throw IoError("Cannot write " + target_ + ": " + errno_text(err));
  committed_ = true;
  // Make the rename itself durable; a failure here loses nothing already
  // visible, so it is not reported.
  const int dir = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

}  // namespace tavllm::fs
