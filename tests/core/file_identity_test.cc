#include "core/file_identity.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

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

class FileIdentityTest : public ::testing::Test {
 protected:
  tavllm::testing::TempDir tmp_{"tavllm_file_identity_test"};
  stdfs::path file_ = tmp_ / "weights";
};

// The identity tells every change of a file from its look before: the
// writes are made right after a look, as a writer racing a load makes them
// (the temporary folder is on a file system that stamps such changes with
// times of their own).
TEST_F(FileIdentityTest, AFileChangedInAnyWayHasANewIdentity) {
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

}  // namespace
}  // namespace tavllm::fs
