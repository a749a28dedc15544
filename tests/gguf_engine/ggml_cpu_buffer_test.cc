// ggml's CPU buffers as this build's llama.cpp allocates them
// (patches/llama.cpp/0004-cpu-buffers-on-huge-pages.patch): those of 2 MiB
// and more are mappings of their own, advised onto huge pages and
// populated at once; smaller ones come from the C library.
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace {

// What /proc/self/smaps says of the mapping holding `address`.
struct Mapping {
  // Bounds of the smaps entry, read from its header line as a half-open range [start, end).
  uintptr_t start = 0;
  uintptr_t end = 0;
  uint64_t rss_bytes = 0;
  std::string flags;  // VmFlags
};

// Scans smaps entry by entry; once the entry holding `address` is found, its Rss and VmFlags lines
// are read, and the next header ends the scan. Returns nullopt when no mapping holds the address.
std::optional<Mapping> mapping_of(const void* address) {
  const auto at = reinterpret_cast<uintptr_t>(address);
  std::ifstream in("/proc/self/smaps");
  std::string line;
  std::optional<Mapping> found;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string first;
    fields >> first;
    // Header lines start with a dashed range such as "7f00-7f20", while field lines start with a
    // key ending in ':', so the trailing-colon check tells them apart.
    if (const size_t dash = first.find('-'); dash != std::string::npos && first.back() != ':') {
      // Returning here keeps later entries' Rss and VmFlags from overwriting the ones of the
      // match.
      if (found) return found;  // the entry after the one found
      const uintptr_t start = std::stoull(first.substr(0, dash), nullptr, 16);
      const uintptr_t end = std::stoull(first.substr(dash + 1), nullptr, 16);
      if (start <= at && at < end) found = Mapping{.start = start, .end = end, .flags = {}};
    } else if (found && first == "Rss:") {
      fields >> found->rss_bytes;
      // smaps gives kB: 2048 kB becomes 2097152 bytes.
      found->rss_bytes *= 1024;
    } else if (found && first == "VmFlags:") {
      // Keeps the rest of the line, leading space included, e.g. " rd wr mr hg".
      std::getline(fields, found->flags);
    }
  }
  return found;
}

TEST(GgmlCpuBuffers, LargeOnesAreMappingsOfTheirOwnOnHugePagesPopulatedAtOnce) {
  if (!std::filesystem::exists("/sys/kernel/mm/transparent_hugepage/enabled")) {
    GTEST_SKIP() << "no transparent huge pages in this kernel";
  }
  constexpr size_t kHuge = size_t{2} << 20;
  const struct {
    const char* name;
    size_t size;
    bool own_mapping;
  } cases[] = {
      {"under a huge page", kHuge - 4096, false},
      {"one huge page", kHuge, true},
      {"a byte more: rounded up", kHuge + 1, true},
      {"many huge pages", 24 * kHuge + 12345, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ggml_backend_buffer_t buffer = ggml_backend_buft_alloc_buffer(ggml_backend_cpu_buffer_type(), c.size);
    ASSERT_NE(buffer, nullptr);
    void* base = ggml_backend_buffer_get_base(buffer);
    const std::optional<Mapping> mapping = mapping_of(base);
    ASSERT_TRUE(mapping);
    if (c.own_mapping) {
      // Rounds up to whole huge pages: kHuge + 1 gives (2097153 + 2097151) / 2097152 = 2, so 4
      // MiB; 24 * kHuge + 12345 gives 25 pages.
      const size_t rounded = (c.size + kHuge - 1) / kHuge * kHuge;
      EXPECT_EQ(reinterpret_cast<uintptr_t>(base) % kHuge, 0u);
      EXPECT_EQ(mapping->start, reinterpret_cast<uintptr_t>(base));
      EXPECT_EQ(mapping->end - mapping->start, rounded);
      EXPECT_EQ(mapping->rss_bytes, rounded);  // populated before anything is written
      // Padding with spaces makes " hg " match the flag only as a whole word, even at either end.
      EXPECT_NE((" " + mapping->flags + " ").find(" hg "), std::string::npos) << mapping->flags;
    } else {
      EXPECT_EQ((" " + mapping->flags + " ").find(" hg "), std::string::npos) << mapping->flags;
    }
    ggml_backend_buffer_clear(buffer, 1);
    ggml_backend_buffer_free(buffer);
    if (c.own_mapping) {
      const std::optional<Mapping> after = mapping_of(base);
      // Once freed, no mapping with the same bounds may still hold the base.
      EXPECT_FALSE(after && after->start == mapping->start && after->end == mapping->end);
    }
  }
}

}  // namespace
