#include "core/json_truth.h"

#include <gtest/gtest.h>

namespace tavllm {
namespace {

TEST(JsonTruthy, FalseForEmptyAndZeroValuesOnly) {
  const struct {
    Json value;
    bool truthy;
  } cases[] = {
      {nullptr, false},          {false, false},         {true, true},
      {0, false},                {0u, false},            {0.0, false},
      {-0.0, false},             {1, true},              {0.5, true},
      {"", false},               {" ", true},            {"0", true},
      {Json::array(), false},    {Json::array({nullptr}), true},
      {Json::object(), false},   {Json{{"a", nullptr}}, true},
      {json_integer("-18446744073709551617"), true},  // a big integer is never zero
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(dump_json(c.value));
    EXPECT_EQ(json_truthy(c.value), c.truthy);
  }
}

}  // namespace
}  // namespace tavllm
