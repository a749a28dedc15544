#include "core/format.h"

#include <gtest/gtest.h>

#include <string>

namespace tavllm {
namespace {

TEST(FormatText, FillsSlotsInOrder) {
  using namespace std::string_literals;
  struct Case {
    std::string format;
    std::string expected;
    std::string got;
  };
  const std::string with_nul = "a\0b"s;
  const Case cases[] = {
      {.format = "no slots", .expected = "no slots", .got = format_text("no slots")},
      {.format = "'%s': %s", .expected = "'p': e", .got = format_text("'%s': %s", {"p", std::string("e")})},
      // Texts are copied whole: NUL bytes and "%" survive, "%s" in a value is
      // not a slot.
      {.format = "[%s]", .expected = "[a\0b]"s, .got = format_text("[%s]", {with_nul})},
      {.format = "%s|%s", .expected = "%s|100%", .got = format_text("%s|%s", {"%s", std::string_view("100%")})},
      {.format = "%% %s%%", .expected = "% x%", .got = format_text("%% %s%%", {"x"})},
      {.format = "%5s|%-4s|%.2s", .expected = "   ab|ab  |ab", .got = format_text("%5s|%-4s|%.2s", {"ab", "ab", "abc"})},
      // Numbers as printf gives them.
      {.format = "%d %lld %zu", .expected = "-3 40 7", .got = format_text("%d %lld %zu", {-3, 40LL, size_t{7}})},
      {.format = "%.1f %.0f %.3f", .expected = "0.8 2 0.125", .got = format_text("%.1f %.0f %.3f", {0.75, 2.5, 0.125})},
      {.format = "%05.1f %x %+d", .expected = "002.5 ff +1", .got = format_text("%05.1f %x %+d", {2.5, 255, 1})},
      // A value of the wrong kind is not reinterpreted; a trailing "%" is kept.
      {.format = "%d %s", .expected = "x 12", .got = format_text("%d %s", {"x", 12})},
      {.format = "50%", .expected = "50%", .got = format_text("50%")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(c.got, c.expected);
  }
}

}  // namespace
}  // namespace tavllm
