// The mapping guard: a file truncated under a guarded mapping marks its
// owner and reads as zeros; a fault anywhere else still ends the process.
#include "gguf_engine/mapping_guard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "support/temp_dir.h"

namespace tavllm::gguf {
namespace {

// A file of `pages` pages of 'x', mapped shared and read-only as llama.cpp
// maps a model; unmapped and closed with it.
class MappedFile {
 public:
  MappedFile(const std::filesystem::path& path, size_t pages) : size_(pages * static_cast<size_t>(sysconf(_SC_PAGESIZE))) {
    std::ofstream(path, std::ios::binary) << std::string(size_, 'x');
    fd_ = ::open(path.c_str(), O_RDONLY);
    data_ = static_cast<volatile const char*>(mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd_, 0));
  }
  ~MappedFile() {
    munmap(const_cast<char*>(data_), size_);
    ::close(fd_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  void* address() const { return const_cast<char*>(data_); }
  size_t size() const { return size_; }
  char at(size_t i) const { return data_[i]; }

 private:
  size_t size_;
  int fd_ = -1;
  volatile const char* data_ = nullptr;
};

size_t page() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

TEST(MappingGuard, AFileTruncatedUnderAGuardedMappingReadsAsZerosAndMarksItsOwner) {
  ASSERT_TRUE(mapping_guard_installed());  // as the program installs it
  testing::TempDir dir("mapping_guard");
  const MappedFile file(dir / "model", 8);
  MappingGuard guard;
  guard.add(file.address(), file.size());
  EXPECT_EQ(file.at(5 * page()), 'x');
  EXPECT_FALSE(guard.faulted());

  std::filesystem::resize_file(dir / "model", 2 * page());
  EXPECT_EQ(file.at(5 * page()), '\0');  // past the end: the fault, then zeros
  EXPECT_TRUE(guard.faulted());
  // The whole mapping was replaced at once, the pages still in the file too.
  EXPECT_EQ(file.at(0), '\0');
  EXPECT_EQ(file.at(7 * page()), '\0');
}

// Ranges cut out of a guarded range stop being guarded; what is left of it
// stays guarded, and a guard that ends guards nothing.
TEST(MappingGuard, ARangeCutOutOrAGuardEndedIsNoLongerGuarded) {
  MappingGuard guard;
  auto* base = reinterpret_cast<char*>(uintptr_t{1} << 40);
  guard.add(base, 10 * page());
  guard.remove(base + 4 * page(), 2 * page());
  using Ranges = std::vector<std::pair<uintptr_t, uintptr_t>>;
  const auto at = [&](size_t pages) { return reinterpret_cast<uintptr_t>(base + pages * page()); };
  EXPECT_EQ(guard.ranges(), (Ranges{{at(0), at(4)}, {at(6), at(10)}}));
  guard.remove(base, 4 * page());
  guard.remove(base + 9 * page(), page());
  EXPECT_EQ(guard.ranges(), (Ranges{{at(6), at(9)}}));
  guard.remove(base, 10 * page());
  EXPECT_TRUE(guard.ranges().empty());
}

// The child never went past the read: killed by SIGBUS, or ended by the
// handler that was there before the guard (a sanitizer's report, then its
// exit or abort).
bool ended_by_the_fault(int status) { return !(WIFEXITED(status) && WEXITSTATUS(status) == 0); }

TEST(MappingGuardDeathTest, AFaultOutsideEveryGuardedMappingStillEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::TempDir dir("mapping_guard");
  const MappedFile other(dir / "other", 4);
  MappingGuard guard;  // guards a mapping of its own, not `other`
  const MappedFile guarded(dir / "model", 4);
  guard.add(guarded.address(), guarded.size());
  const auto read_past_the_end = [](const MappedFile& file) {
    EXPECT_EXIT(
        {
          (void)file.at(page());
          std::_Exit(0);
        },
        ended_by_the_fault, "");
  };
  std::filesystem::resize_file(dir / "other", 0);
  read_past_the_end(other);
  // A guarded range cut out is not guarded either.
  guard.remove(guarded.address(), guarded.size());
  std::filesystem::resize_file(dir / "model", 0);
  read_past_the_end(guarded);
  EXPECT_FALSE(guard.faulted());
}

// A full table says so rather than leave a range unguarded in silence: the
// add that finds no slot throws, and so does a cut whose remainder finds
// none (the remainder then unguarded, the rest of the guard as before).
// Every slot comes back when a guard ends.
TEST(MappingGuard, AFullTableRefusesARangeAndAnEndedGuardGivesItsSlotsBack) {
  auto* base = reinterpret_cast<char*>(uintptr_t{1} << 40);
  const auto at = [&](size_t pages) { return reinterpret_cast<uintptr_t>(base + pages * page()); };
  size_t taken = 0;
  {
    MappingGuard guard;
    for (;; ++taken) {
      try {
        guard.add(base + 4 * taken * page(), 2 * page());
      } catch (const Error&) {
        break;
      }
      ASSERT_LE(taken, kMaxGuardedRanges);
    }
    ASSERT_GT(taken, 0u);
    EXPECT_EQ(guard.ranges().size(), taken);
    // Cutting the middle of the first range leaves two pieces for its one
    // slot: the second finds none.
    EXPECT_THROW(guard.remove(base + page() / 2, page() / 2), Error);
    EXPECT_EQ(guard.ranges().size(), taken);
    EXPECT_EQ(guard.ranges().back(), std::make_pair(at(0), at(0) + page() / 2));
  }
  MappingGuard again;
  for (size_t i = 0; i < taken; ++i) again.add(base + 4 * i * page(), page());
  EXPECT_EQ(again.ranges().size(), taken);
}

}  // namespace
}  // namespace tavllm::gguf
