#include "core/file_snapshot.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/file_identity.h"
#include "core/files.h"
#include "support/temp_dir.h"

namespace tavllm::fs {

void PrintTo(const FileIdentity& id, std::ostream* out) {
  *out << "{dev " << id.device << ", inode " << id.inode << ", size " << id.size << ", mtime " << id.mtime_seconds
       << "." << id.mtime_nanoseconds << ", ctime " << id.ctime_seconds << "." << id.ctime_nanoseconds << "}";
}

namespace {

namespace stdfs = std::filesystem;

// Writes `text` over `path` from its first byte without truncating it.
void write_in_place(const stdfs::path& path, const std::string& text) {
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  out << text;
}

// The snapshot's bytes, read through its path as other code reads them.
std::string contents(const FileSnapshot& snapshot) { return read_file(snapshot.path()); }

// How many of each byte a text of a few kinds of bytes holds, in the order
// they first come: "1 x 2097152, 2 x 2097152" (a failure shows that, not
// megabytes).
std::string tally(const std::string& text) {
  std::string out;
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find_first_not_of(text[at], at), text.size());
    out += (out.empty() ? "" : ", ") + std::string(1, text[at]) + " x " + std::to_string(end - at);
    at = end;
  }
  return out;
}

class FileSnapshotTest : public ::testing::Test {
 protected:
  tavllm::testing::TempDir tmp_{"tavllm_file_snapshot_test"};
  stdfs::path file_ = tmp_ / "weights";
};

// The identity tells every change of a file from its look before: the
// writes are made right after a look, as a writer racing a load makes them
// (the temporary folder is on a file system that stamps such changes with
// times of their own).
TEST_F(FileSnapshotTest, AFileChangedInAnyWayHasANewIdentity) {
  const struct {
    const char* name;
    std::function<void()> change;
  } cases[] = {
      {"rewritten at its length", [&] { write_in_place(file_, "BBBB"); }},
      {"rewritten with the same bytes", [&] { write_in_place(file_, "AAAA"); }},
      {"truncated", [&] { stdfs::resize_file(file_, 2); }},
      {"grown", [&] { std::ofstream(file_, std::ios::app) << "A"; }},
      {"replaced by a rename", [&] {
         write_file_atomic(tmp_ / "other", "AAAA");
         stdfs::rename(tmp_ / "other", file_);
       }},
      {"modification time set back after a write", [&] {
         struct stat st {};
         ::stat(file_.c_str(), &st);
         write_in_place(file_, "BBBB");
         const timespec times[2] = {st.st_atim, st.st_mtim};
         ::utimensat(AT_FDCWD, file_.c_str(), times, 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file_atomic(file_, "AAAA");
    const std::optional<FileIdentity> before = file_identity(file_.string());
    ASSERT_TRUE(before);
    EXPECT_EQ(file_identity(file_.string()), before);
    c.change();
    EXPECT_NE(file_identity(file_.string()), before);
  }
  EXPECT_EQ(file_identity((tmp_ / "missing").string()), std::nullopt);
  EXPECT_EQ(file_identity(-1), std::nullopt);
}

TEST_F(FileSnapshotTest, OnlyARegularFileIsCopiedAndAFifoIsNeverWaitedFor) {
  EXPECT_THROW(snapshot_file((tmp_ / "missing").string()), NotFoundError);
  EXPECT_THROW(snapshot_file(tmp_.path().string()), IoError);
  ASSERT_EQ(::mkfifo((tmp_ / "fifo").c_str(), 0600), 0);
  EXPECT_THROW(snapshot_file((tmp_ / "fifo").string()), IoError);
  write_file_atomic(file_, "");
  EXPECT_EQ(contents(snapshot_file(file_.string())), "");
}

// Once made, nothing done to the file reaches the copy, and nothing can
// write, grow or shrink the copy itself.
TEST_F(FileSnapshotTest, TheCopyIsTheFileAsItWasAndIsSealed) {
  std::string text(3 << 20, 'x');
  for (size_t i = 0; i < text.size(); i += 4099) text[i] = static_cast<char>('a' + i % 26);
  write_file_atomic(file_, text);
  const FileSnapshot snapshot = snapshot_file(file_.string(), {.step_bytes = 1 << 20});
  EXPECT_EQ(snapshot.file(), file_identity(file_.string()));

  write_in_place(file_, std::string(1 << 20, 'y'));
  stdfs::resize_file(file_, 10);
  stdfs::remove(file_);
  EXPECT_TRUE(contents(snapshot) == text);

  // Opened again by its path for writing, as any code could.
  const int fd = ::open(snapshot.path().c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::pwrite(fd, "z", 1, 0), -1);
  EXPECT_EQ(::ftruncate(fd, 10), -1);
  EXPECT_EQ(::ftruncate(fd, 10 << 20), -1);
  EXPECT_EQ(::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 4096), -1);
  EXPECT_EQ(::fcntl(fd, F_ADD_SEALS, 0), -1);
  ::close(fd);
  EXPECT_TRUE(contents(snapshot) == text);
}

// A file changed while it is copied is copied again, whole; one that
// changes during every copy fails the snapshot after `attempts` copies.
// Each change is made by the copy itself, after the step that reaches the
// middle of the file (there the copy holds the first half of one version).
TEST_F(FileSnapshotTest, AFileChangedWhileItIsCopiedIsCopiedAgainWhole) {
  const std::string first(4 << 20, '1');
  const std::string second(4 << 20, '2');
  const struct {
    const char* name;
    int changed;  // copies changed at their middle, from the first
    std::function<void()> change;
    std::optional<std::string> expected;  // nullopt: the snapshot fails
  } cases[] = {
      {"rewritten at its length", 1, [&] { write_in_place(file_, second); }, second},
      {"rewritten at its length twice", 2, [&] { write_in_place(file_, second); }, second},
      {"rewritten with the same bytes", 1, [&] { write_in_place(file_, first); }, first},
      {"truncated to half", 1, [&] { stdfs::resize_file(file_, first.size() / 2); },
       first.substr(0, first.size() / 2)},
      {"truncated to nothing", 1, [&] { stdfs::resize_file(file_, 0); }, ""},
      {"grown", 1, [&] { std::ofstream(file_, std::ios::app) << "more"; }, first + "more"},
      {"rewritten during every copy", 3, [&] { write_in_place(file_, second); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file_atomic(file_, first);
    int copies = 0;
    const SnapshotOptions options{.step_bytes = 1 << 20, .after_step = [&](int copy, uint64_t copied) {
                                    copies = copy + 1;
                                    if (copied == first.size() / 2 && copy < c.changed) c.change();
                                  }};
    if (!c.expected) {
      try {
        snapshot_file(file_.string(), options);
        ADD_FAILURE() << "copied";
      } catch (const IoError& e) {
        EXPECT_EQ(std::string(e.what()), file_.string() + " changed while it was copied, 3 times");
      }
      EXPECT_EQ(copies, 3);
      continue;
    }
    const FileSnapshot snapshot = snapshot_file(file_.string(), options);
    EXPECT_EQ(tally(contents(snapshot)), tally(*c.expected));
    EXPECT_EQ(snapshot.file(), file_identity(file_.string()));
    if (!c.expected->empty()) {
      EXPECT_EQ(copies, c.changed + 1);
    }
  }
}

}  // namespace
}  // namespace tavllm::fs
