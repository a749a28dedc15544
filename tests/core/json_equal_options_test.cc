/*
 * Checks that json_equal keeps booleans apart from numbers by default, and that bools_as_numbers
 * makes true equal 1 and false equal 0 (or 0.0), also when nested in arrays and in objects whose
 * keys come in another order.
 */
#include <gtest/gtest.h>

#include "core/json.h"

namespace tavllm {
namespace {

TEST(JsonEqualBoolsAsNumbers, BooleansCompareAsOneAndZeroAtAnyDepth) {
  struct Case {
    const char* a;
    const char* b;
    bool plain;
    bool as_numbers;
  };
  // Only 1 and 0 match a boolean under the option: true against 2, against the string "1", or
  // false against null stays unequal.
  const Case cases[] = {
      {.a = "true", .b = "1", .plain = false, .as_numbers = true},
      {.a = "false", .b = "0.0", .plain = false, .as_numbers = true},
      {.a = "true", .b = "2", .plain = false, .as_numbers = false},
      {.a = "true", .b = "true", .plain = true, .as_numbers = true},
      {.a = "true", .b = "false", .plain = false, .as_numbers = false},
      {.a = "true", .b = "\"1\"", .plain = false, .as_numbers = false},
      {.a = "false", .b = "null", .plain = false, .as_numbers = false},
      {.a = "[true, {\"k\": false}]", .b = "[1, {\"k\": 0}]", .plain = false, .as_numbers = true},
      {.a = "{\"a\": [1.0, true], \"b\": 1}", .b = "{\"b\": true, \"a\": [true, 1]}", .plain = false, .as_numbers = true},
      {.a = "[1, 2]", .b = "[1, 2]", .plain = true, .as_numbers = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    const Json a = parse_json(c.a), b = parse_json(c.b);
    EXPECT_EQ(json_equal(a, b), c.plain);
    EXPECT_EQ(json_equal(a, b, {.bools_as_numbers = true}), c.as_numbers);
    // Swapping the arguments checks that the option gives the same verdict in both directions.
    EXPECT_EQ(json_equal(b, a, {.bools_as_numbers = true}), c.as_numbers);
  }
}

}  // namespace
}  // namespace tavllm
