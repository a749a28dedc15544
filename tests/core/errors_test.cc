#include "core/errors.h"

#include <gtest/gtest.h>

#include <string>

#include "core/text.h"

namespace tavllm {
namespace {

TEST(Errors, ArgumentTypeErrorCutsEachPartTo200Bytes) {
  struct Case {
    const char* label;
    std::string name;
    std::string message;
  };
  const std::string a200(200, 'a');
  // 199 ASCII bytes and a two-byte character: the cut falls inside it, and
  // the broken character reads as one U+FFFD, never as a stray byte.
  const std::string split = std::string(199, 'b') + "é";
  const Case cases[] = {
      {.label = "short", .name = "messages", .message = "Argument 'messages' has incorrect type (expected list, got str)"},
      {.label = "long", .name = a200 + "zzz",
       .message = "Argument '" + a200 + "' has incorrect type (expected list, got str)"},
      {.label = "cut inside a character", .name = split,
       .message = "Argument '" + std::string(199, 'b') + "\uFFFD' has incorrect type (expected list, got str)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const TypeError e = argument_type_error(c.name, "list", "str");
    EXPECT_EQ(std::string(e.what()), c.message);
    EXPECT_TRUE(text::is_valid_utf8(e.what()));
    EXPECT_EQ(e.describe(), "TypeError: " + c.message);
  }
}

}  // namespace
}  // namespace tavllm
