#include "core/file_stream.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/files.h"
#include "support/temp_dir.h"

namespace tavllm::fs {
namespace {

namespace stdfs = std::filesystem;

class FileStreamTest : public ::testing::Test {
 protected:
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  tavllm::testing::TempDir tmp_{"tavllm_file_stream_test"};
  stdfs::path dir_ = stdfs::canonical(tmp_.path());
};

TEST_F(FileStreamTest, AtomicWriterReplacesOnlyOnCommit) {
  const std::string target = (dir_ / "out.jsonl").string();
  write_file_atomic(target, "old");
  {
    AtomicFileWriter writer(target);
    writer.write("a");
    writer.write(std::string(3 << 20, 'b'));
    EXPECT_EQ(read_file(target), "old");  // nothing visible before commit
    writer.commit();
  }
  EXPECT_EQ(read_file(target), "a" + std::string(3 << 20, 'b'));
  {
    AtomicFileWriter dropped(target);
    dropped.write("never seen");
  }
  EXPECT_EQ(read_file(target).size(), (3u << 20) + 1);
  EXPECT_EQ(entries(), std::vector<std::string>{"out.jsonl"});

  EXPECT_THROW(AtomicFileWriter((dir_ / "missing" / "x").string()), IoError);
  stdfs::create_directories(dir_ / "taken" / "inner");
  AtomicFileWriter onto_folder((dir_ / "taken").string());
  onto_folder.write("x");
  EXPECT_THROW(onto_folder.commit(), IoError);
}

TEST_F(FileStreamTest, ReaderOpensLikeReadFileAndReadsToTheEnd) {
  EXPECT_THROW(FileReader((dir_ / "nope").string()), NotFoundError);
  EXPECT_THROW(FileReader(dir_.string()), IoError);
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  EXPECT_THROW(FileReader((dir_ / "fifo").string()), IoError);  // at once, not blocking

  const std::string content(100000, 'z');
  write_file_atomic(dir_ / "f", content);
  FileReader reader((dir_ / "f").string());
  EXPECT_EQ(reader.size_at_open(), content.size());
  std::string back;
  char block[4096];
  while (const size_t n = reader.read(block, sizeof block)) back.append(block, n);
  EXPECT_EQ(back, content);
}

}  // namespace
}  // namespace tavllm::fs
