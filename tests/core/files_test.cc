#include "core/files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/errors.h"

namespace tavllm::fs {
namespace {

namespace stdfs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = stdfs::temp_directory_path() /
           ("tavllm_files_test." + std::to_string(::getpid()) + "." +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_);
    dir_ = stdfs::canonical(dir_);
  }
  void TearDown() override { stdfs::remove_all(dir_); }

  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  stdfs::path dir_;
};

TEST_F(FilesTest, AtomicWriteCreatesAndReplacesLeavingNoTemporaryFile) {
  const auto target = dir_ / "out.json";
  write_file_atomic(target, "first");
  EXPECT_EQ(read_file(target), "first");
  write_file_atomic(target, std::string("sec\0ond", 7));
  EXPECT_EQ(read_file(target), std::string("sec\0ond", 7));
  write_file_atomic(target, "");
  EXPECT_EQ(read_file(target), "");
  EXPECT_EQ(entries(), std::vector<std::string>{"out.json"});
}

TEST_F(FilesTest, AtomicWriteFailureThrowsIoErrorAndLeavesNothing) {
  EXPECT_THROW(write_file_atomic(dir_ / "missing" / "out.json", "x"), IoError);
  EXPECT_TRUE(entries().empty());

  // The target is a folder: rename fails, the folder and its content stay.
  stdfs::create_directory(dir_ / "taken");
  std::ofstream(dir_ / "taken" / "keep") << "kept";
  EXPECT_THROW(write_file_atomic(dir_ / "taken", "x"), IoError);
  EXPECT_EQ(entries(), std::vector<std::string>{"taken"});
  EXPECT_EQ(read_file(dir_ / "taken" / "keep"), "kept");
}

TEST_F(FilesTest, ReadFileErrors) {
  EXPECT_THROW(read_file(dir_ / "nope"), NotFoundError);
  EXPECT_THROW(read_file(dir_), IoError);  // not a regular file
  write_file_atomic(dir_ / "f", "12345");
  EXPECT_EQ(read_file(dir_ / "f", 5), "12345");
  try {
    read_file(dir_ / "f", 4);
    FAIL() << "no IoError";
  } catch (const IoError& e) {
    EXPECT_NE(std::string(e.what()).find("more than 4 bytes"), std::string::npos) << e.what();
  }
  // A FIFO without a writer must fail at once instead of blocking.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  EXPECT_THROW(read_file(dir_ / "fifo"), IoError);
}

// Expected values are those of Python's os.path (basename, splitext of the
// basename, dirname, normpath).
TEST(PathHelpers, MatchScriptingSemantics) {
  struct Case {
    const char* path;
    const char* basename;
    const char* stem;
    const char* parent;
    const char* normalized;
  };
  const Case cases[] = {
      {.path = "a/b.txt", .basename = "b.txt", .stem = "b", .parent = "a", .normalized = "a/b.txt"},
      {.path = "a/", .basename = "", .stem = "", .parent = "a", .normalized = "a"},
      {.path = "", .basename = "", .stem = "", .parent = "", .normalized = "."},
      {.path = "/", .basename = "", .stem = "", .parent = "/", .normalized = "/"},
      {.path = "//", .basename = "", .stem = "", .parent = "//", .normalized = "//"},
      {.path = "///a//b/", .basename = "", .stem = "", .parent = "///a//b", .normalized = "/a/b"},
      {.path = "/a", .basename = "a", .stem = "a", .parent = "/", .normalized = "/a"},
      {.path = "//a", .basename = "a", .stem = "a", .parent = "//", .normalized = "//a"},
      {.path = "b", .basename = "b", .stem = "b", .parent = "", .normalized = "b"},
      {.path = "a/.bashrc", .basename = ".bashrc", .stem = ".bashrc", .parent = "a", .normalized = "a/.bashrc"},
      {.path = "..x", .basename = "..x", .stem = "..x", .parent = "", .normalized = "..x"},
      {.path = ".a.b", .basename = ".a.b", .stem = ".a", .parent = "", .normalized = ".a.b"},
      {.path = "a.b.", .basename = "a.b.", .stem = "a.b", .parent = "", .normalized = "a.b."},
      {.path = "x/y.tar.gz", .basename = "y.tar.gz", .stem = "y.tar", .parent = "x", .normalized = "x/y.tar.gz"},
      {.path = "a//./b/../c", .basename = "c", .stem = "c", .parent = "a//./b/..", .normalized = "a/c"},
      {.path = "../a/..", .basename = "..", .stem = "..", .parent = "../a", .normalized = ".."},
      {.path = "/../a", .basename = "a", .stem = "a", .parent = "/..", .normalized = "/a"},
      {.path = "//a/../../b", .basename = "b", .stem = "b", .parent = "//a/../..", .normalized = "//b"},
      {.path = "./", .basename = "", .stem = "", .parent = ".", .normalized = "."},
      {.path = "a/b/../../..", .basename = "..", .stem = "..", .parent = "a/b/../..", .normalized = ".."},
      {.path = ".", .basename = ".", .stem = ".", .parent = "", .normalized = "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(basename(c.path), c.basename);
    EXPECT_EQ(stem(c.path), c.stem);
    EXPECT_EQ(parent(c.path), c.parent);
    EXPECT_EQ(normalize(c.path), c.normalized);
  }
}

TEST(PathHelpers, JoinLikeOsPathJoin) {
  struct Case {
    const char* a;
    const char* b;
    const char* joined;
  };
  const Case cases[] = {
      {.a = "a", .b = "b", .joined = "a/b"},     {.a = "a/", .b = "b", .joined = "a/b"},
      {.a = "", .b = "b", .joined = "b"},        {.a = "a", .b = "", .joined = "a/"},
      {.a = "a", .b = "/b", .joined = "/b"},     {.a = "/x", .b = "y/z", .joined = "/x/y/z"},
      {.a = "a//", .b = "b", .joined = "a//b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " + " + c.b);
    EXPECT_EQ(join(c.a, c.b), c.joined);
  }
}

TEST(PathHelpers, LexicalParentLikePurePaths) {
  const struct {
    const char* path;
    const char* parent;
  } cases[] = {
      {"dataset/fncall", "dataset"}, {"dataset/fncall/", "dataset"}, {"dataset", "."},
      {".", "."},                    {"", "."},                      {"/srv/cache/fncall", "/srv/cache"},
      {"/srv", "/"},                 {"/", "/"},                     {"a//b/./c", "a/b"},
      {"a/..", "a"},                 {"../x", ".."},                 {"./a", "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(lexical_parent(c.path), c.parent);
  }
  EXPECT_EQ(lexical_parent(lexical_parent("dataset/fncall")), ".");
}

TEST_F(FilesTest, ReadTextFileIsStrictUtf8WithLfLineEnds) {
  write_file_atomic(dir_ / "t.txt", "\xEF\xBB\xBF" "a\r\nb\rc\n\r\r\nd\xC3\xA9");
  EXPECT_EQ(read_text_file(dir_ / "t.txt"), "\xEF\xBB\xBF" "a\nb\nc\n\n\nd\xC3\xA9");
  write_file_atomic(dir_ / "bad.txt", "ok\xC3(");
  EXPECT_THROW(read_text_file(dir_ / "bad.txt"), DecodingError);
  EXPECT_THROW(read_text_file(dir_ / "t.txt", 4), IoError);
  EXPECT_THROW(read_text_file(dir_ / "none.txt"), NotFoundError);
}

TEST_F(FilesTest, ResolveFollowsSymlinksAndKeepsMissingParts) {
  stdfs::create_directory(dir_ / "real");
  stdfs::create_directory_symlink("real", dir_ / "link");
  stdfs::create_directory_symlink("../" + dir_.filename().string() + "/real/../link", dir_ / "up");
  stdfs::create_symlink("b", dir_ / "a");  // a -> b -> a: a loop
  stdfs::create_symlink("a", dir_ / "b");
  const std::string d = dir_.string();
  EXPECT_EQ(resolve(d + "/link/f"), d + "/real/f");
  EXPECT_EQ(resolve(d + "/up/z"), d + "/real/z");
  EXPECT_EQ(resolve(d + "/link/../q"), d + "/q");  // ".." after the link's target
  EXPECT_EQ(resolve(d + "/missing/x/../y"), d + "/missing/y");
  EXPECT_EQ(resolve(d + "/a/x"), d + "/a/x");

  const auto cwd = stdfs::current_path();
  stdfs::current_path(dir_);
  EXPECT_EQ(resolve("link/f"), d + "/real/f");
  EXPECT_EQ(resolve(""), d);
  stdfs::current_path(cwd);
}

}  // namespace
}  // namespace tavllm::fs
