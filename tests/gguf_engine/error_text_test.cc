// bounded_failure_text: texts up to the limit kept (made valid UTF-8), longer
// ones cut on a code point boundary with the count of bytes left out.
#include "gguf_engine/error_text.h"

#include <gtest/gtest.h>

#include <string>

namespace tavllm::gguf {
namespace {

std::string times(const std::string& piece, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += piece;
  return out;
}

TEST(BoundedFailureText, KeepsShortTextsAndCutsLongOnes) {
  const size_t limit = kFailureTextLimit;
  const std::string euro = "\xE2\x82\xAC";  // U+20AC, three bytes
  const std::string replacement = "\xEF\xBF\xBD";
  const struct {
    const char* name;
    std::string text;
    std::string expected;
  } cases[] = {
      {"empty", "", ""},
      {"short", "Jinja Exception: boom", "Jinja Exception: boom"},
      {"at the limit", times("x", limit), times("x", limit)},
      {"one past the limit", times("x", limit + 1), times("x", limit) + " [... 1 more bytes cut]"},
      {"far past the limit", std::string(5'000'000, 'x'), times("x", limit) + " [... 4995904 more bytes cut]"},
      {"multibyte at the limit", times(euro, limit), times(euro, limit)},
      {"multibyte cut between characters", "a" + times(euro, limit),
       "a" + times(euro, limit - 1) + " [... 3 more bytes cut]"},
      {"invalid bytes repaired", "bad \xFF\xC0 end", "bad " + replacement + replacement + " end"},
      {"invalid bytes cut, one each", times("\xFF", limit + 2), times(replacement, limit) + " [... 2 more bytes cut]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bounded_failure_text(c.text), c.expected);
  }
}

}  // namespace
}  // namespace tavllm::gguf
