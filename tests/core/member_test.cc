#include "core/member.h"

#include <gtest/gtest.h>

namespace tavllm {
namespace {

TEST(MemberOr, ValueOrFallback) {
  const Json map = parse_json(R"({"a": 1, "n": null})");
  EXPECT_EQ(member_or(map, "a", "x"), Json(1));
  EXPECT_EQ(member_or(map, "n", "x"), Json(nullptr));  // null is a value, not an absence
  EXPECT_EQ(member_or(map, "b", "x"), Json("x"));
  EXPECT_EQ(member_or(Json::array({1}), "a", "x"), Json("x"));  // not a map: nothing to find
  EXPECT_EQ(member_or(Json(nullptr), "a", Json::array()), Json::array());
}

}  // namespace
}  // namespace tavllm
