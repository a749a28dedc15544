// Files read and written a block at a time: a reader with the opening rules
// of fs::read_file, and a writer with the atomic replacement of
// fs::write_file_atomic for output too large to hold in one buffer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavllm::fs {

// A regular file opened for reading. Not copyable; movable.
// Thread safety: one thread at a time.
class FileReader {
 public:
  // Opens `path` as read_file does: NotFoundError when it does not exist,
  // IoError when it cannot be opened or is not a regular file.
  explicit FileReader(const std::string& path);
  ~FileReader();
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  FileReader(FileReader&& other) noexcept;
  FileReader& operator=(FileReader&&) = delete;

  // Reads up to `size` bytes into `data`; 0 at the end of the file. Throws
  // IoError when the read fails.
  size_t read(char* data, size_t size);
  // The file's size when it was opened.
  size_t size_at_open() const { return size_; }
  // The open descriptor, for calls that take one (fstat, sendfile); the
  // reader's, closed with it.
  int descriptor() const { return fd_; }

 private:
  std::string name_;
  int fd_ = -1;
  size_t size_ = 0;
};

// A file written under a temporary name in the target's folder and renamed
// over the target by commit(): a reader never sees a half-written file, and
// a writer dropped without commit() removes its temporary file and leaves
// the target as it was. Not copyable.
// Thread safety: one thread at a time.
class AtomicFileWriter {
 public:
  // Creates the temporary file. The folder must exist. Throws IoError.
  explicit AtomicFileWriter(const std::string& path);
  ~AtomicFileWriter();
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

  // Appends `data`. Throws IoError (the temporary file is then removed by
  // the destructor).
  void write(std::string_view data);
  // Flushes to disk and renames the file over the target. Throws IoError;
  // the target is untouched then.
  void commit();

 private:
  std::string target_;
  std::string temp_;
  std::string folder_;
  int fd_ = -1;
  bool committed_ = false;
};

}  // namespace tavllm::fs
