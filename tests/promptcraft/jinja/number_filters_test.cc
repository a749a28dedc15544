// The int and float filters read texts as Python's int() and float() do
// (expected outputs rendered with Jinja2 3.1).
#include <gtest/gtest.h>

#include <string>

#include "core/json.h"
#include "promptcraft/jinja/template.h"

namespace tavllm::jinja {
namespace {

TEST(JinjaNumberFilters, ReadTextsAsPythonDoes) {
  struct Case {
    const char* source;
    const char* expected;
  };
  const Case cases[] = {
      {.source = "{{ '\u0661\u0662'|int }}", .expected = "12"},
      {.source = "{{ '1_0.5'|float }}", .expected = "10.5"},
      {.source = "{{ '\x1c" "5'|int }}", .expected = "0"},
      {.source = "{{ '-inF'|float }}", .expected = "-inf"},
      {.source = "{{ '0x10'|float }}", .expected = "0.0"},
      {.source = "{{ '1e3'|int }}", .expected = "1000"},
      {.source = "{{ ' 5 '|float }}", .expected = "5.0"},
      // A base that int() refuses (not an integer, or outside 0 and 2..36):
      // Jinja2 falls back to reading the text as a float.
      {.source = "{{ '12'|int(0, '8') }}|{{ '12'|int(0, 2.0) }}|{{ '12'|int(0, 37) }}|{{ '12'|int(0, 1) }}",
       .expected = "12|12|12|12"},
      {.source = "{{ '0x12'|int(0, 0) }}|{{ '12'|int(0, true) }}|{{ 12|int(0, '8') }}|{{ '7.5'|int(0, 'x') }}",
       .expected = "18|12|12|7"},
      {.source = "{{ 1|round(none) }}|{{ 2.5|round(none) }}|{{ 3.7|round(none) }}|{{ 'abc'|center(true) }}",
       .expected = "1|2|4|abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(Template::compile(c.source)->render(Json::object()), c.expected);
  }
}

}  // namespace
}  // namespace tavllm::jinja
