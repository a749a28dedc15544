#include "result_hooks/short_links.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/keyed_hash.h"
#include "support/std_hash_keys.h"

namespace tavllm::result_hooks {
namespace {

// The base address and the code function are process-wide: every test starts
// without a base and with the default code function, and leaves them so.
class ShortLinksTest : public ::testing::Test {
 protected:
  void SetUp() override { set_base_url(""); }
  void TearDown() override {
    set_base_url("");
    set_short_code_function_for_testing(nullptr);
  }
};

TEST_F(ShortLinksTest, CodeIsTheFirstEightHexDigitsOfMd5) {
  // Reference digests: md5("abc") = 900150983cd2..., md5("é" as UTF-8) = 66ddcd97...
  EXPECT_EQ(encode_url("abc"), "/r/90015098");
  EXPECT_EQ(encode_url("é"), "/r/66ddcd97");
  EXPECT_EQ(encode_url("https://ünï.example/ß"), "/r/66d6ed43");
  EXPECT_EQ(get_url("66d6ed43"), "https://ünï.example/ß");
}

TEST_F(ShortLinksTest, BaseUrlNormalisation) {
  struct Case {
    const char* base;
    const char* link;  // of encode_url("abc")
  };
  const Case cases[] = {
      {"http://host:8000", "http://host:8000/r/90015098"},
      {"http://host:8000/", "http://host:8000/r/90015098"},
      {"http://host:8000///", "http://host:8000/r/90015098"},
      {"http://0.0.0.0:8080/", "http://127.0.0.1:8080/r/90015098"},
      {"http://0.0.0.0:8080/p/0.0.0.0/", "http://127.0.0.1:8080/p/127.0.0.1/r/90015098"},
      // Only the lower-case "http://" form is rewritten.
      {"https://0.0.0.0:8443/", "https://0.0.0.0:8443/r/90015098"},
      {"HTTP://0.0.0.0:8080", "HTTP://0.0.0.0:8080/r/90015098"},
      {"http://host/0.0.0.0", "http://host/0.0.0.0/r/90015098"},
      {"///", "/r/90015098"},
      {"", "/r/90015098"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    set_base_url(c.base);
    EXPECT_EQ(encode_url("abc"), c.link);
  }
}

TEST_F(ShortLinksTest, LookupIsExactAndSurvivesBaseChanges) {
  set_base_url("http://a:1");
  EXPECT_EQ(encode_url("https://example.com/a"), "http://a:1/r/cd69b81e");
  EXPECT_EQ(encode_url("https://example.com/a"), "http://a:1/r/cd69b81e");
  set_base_url("http://b:2");
  EXPECT_EQ(get_url("cd69b81e"), "https://example.com/a");
  EXPECT_EQ(get_url("CD69B81E"), std::nullopt);
  EXPECT_EQ(get_url(" cd69b81e"), std::nullopt);
  EXPECT_EQ(get_url("ffffffff"), std::nullopt);
  EXPECT_EQ(encode_url("https://example.com/a"), "http://b:2/r/cd69b81e");
}

TEST_F(ShortLinksTest, TakenCodeIsNeverOverwritten) {
  // Every URL's first candidate is the same code.
  set_short_code_function_for_testing([](std::string_view url, unsigned attempt) {
    return attempt == 0 ? std::string("c0111de0") : default_short_code(url, attempt);
  });
  const std::string first = "https://collide.example/first";
  const std::string second = "https://collide.example/second";
  EXPECT_EQ(encode_url(first), "/r/c0111de0");
  const std::string second_link = encode_url(second);
  EXPECT_EQ(second_link, "/r/" + default_short_code(second, 1));

  // Both links keep resolving to their own URL, and each URL keeps its code.
  EXPECT_EQ(get_url("c0111de0"), first);
  EXPECT_EQ(get_url(default_short_code(second, 1)), second);
  EXPECT_EQ(encode_url(second), second_link);
  EXPECT_EQ(encode_url(first), "/r/c0111de0");
  EXPECT_EQ(get_url("c0111de0"), first);
}

TEST_F(ShortLinksTest, FurtherCandidatesAreDerivedFromTheUrl) {
  const std::string url = "https://example.com/b";
  EXPECT_EQ(default_short_code(url, 0), "43cc12e8");
  const std::string second = default_short_code(url, 1);
  EXPECT_EQ(second.size(), 8u);
  EXPECT_EQ(second.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(second, "43cc12e8");
  EXPECT_EQ(default_short_code(url, 1), second);
  EXPECT_NE(default_short_code("https://example.com/c", 1), second);
}

TEST_F(ShortLinksTest, ExhaustedCandidatesFailWithoutLosingTheHolder) {
  set_short_code_function_for_testing(
      [](std::string_view, unsigned) { return std::string("0f0f1100"); });
  EXPECT_EQ(encode_url("https://full.example/holder"), "/r/0f0f1100");
  EXPECT_THROW(encode_url("https://full.example/other"), RuntimeStateError);
  EXPECT_EQ(get_url("0f0f1100"), "https://full.example/holder");
}

TEST_F(ShortLinksTest, ConcurrentEncodeAndResolve) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < kRounds; ++i) {
        // Half the URLs are shared between threads, half are their own.
        const std::string url = "https://load.example/" +
                                (i % 2 ? std::to_string(i) : std::to_string(t) + "/" +
                                                                 std::to_string(i));
        const std::string link = encode_url(url);
        if (link.size() != 11 || link.compare(0, 3, "/r/") != 0) ++wrong;
        if (get_url(link.substr(3)) != url) ++wrong;
        if (link != "/r/" + default_short_code(url, 0)) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Codes derive from URLs a tool's output holds: codes that all share one
// value of the unkeyed std::hash take as many steps of the store as
// ordinary codes (about n^2 / 2 under that hash).
TEST_F(ShortLinksTest, CodesOfOneUnkeyedHashCostWhatOrdinaryCodesCost) {
  constexpr size_t kCodes = 2000;
  const std::vector<std::string> sets[2] = {testing::ordinary_texts(kCodes),
                                            testing::texts_sharing_std_hash(kCodes, testing::KeyBytes::kAscii)};
  uint64_t steps[2];
  for (int i = 0; i < 2; ++i) {
    const std::vector<std::string>& codes = sets[i];
    // URL n gets code n.
    set_short_code_function_for_testing(
        [&codes](std::string_view url, unsigned) { return codes[std::stoul(std::string(url.substr(url.rfind('/') + 1)))]; });
    const std::string base = "https://keyed-" + std::to_string(i) + ".example/";
    const uint64_t before = keyed_table_steps();
    for (size_t n = 0; n < kCodes; ++n) ASSERT_EQ(encode_url(base + std::to_string(n)), "/r/" + codes[n]);
    for (size_t n = 0; n < kCodes; ++n) ASSERT_EQ(get_url(codes[n]), base + std::to_string(n));
    steps[i] = keyed_table_steps() - before;
  }
  EXPECT_GE(steps[0], kCodes);
  EXPECT_LE(steps[1], 2 * steps[0] + 64) << "ordinary: " << steps[0];
}

}  // namespace
}  // namespace tavllm::result_hooks
