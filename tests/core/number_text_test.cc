/*
 * Checks read_float, read_int and read_int_digits against a JSON table of cases. Each case gives
 * the input text and the expected float, int and exact-digit readings, with null meaning the text
 * does not read at all.
 */
#include "core/number_text.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "core/json.h"

namespace tavllm::text {
namespace {

// Expectations computed by scripts/gen_number_text_cases.py with python3's
// float() and int().
TEST(NumberText, ReadsLikePythonFloatAndInt) {
  std::ifstream in(std::string(TAVLLM_TEST_DATA_DIR) + "/core/number_text_cases.json");
  ASSERT_TRUE(in);
  std::stringstream buffer;
  buffer << in.rdbuf();
  const Json cases = parse_json(buffer.str());
  // Requiring over a hundred cases stops an empty or cut-short data file from passing without
  // testing anything.
  ASSERT_GT(cases.size(), 100u);
  for (const auto& c : cases) {
    const std::string text = c["text"].get<std::string>();
    SCOPED_TRACE(dump_json(c["text"], {.ensure_ascii = true}));
    const auto f = read_float(text);
    // A failed float reading becomes Json null, so it compares equal to a null expectation.
    EXPECT_EQ(f ? Json(format_float(*f)) : Json(), c["float"]);
    const auto i = read_int(text);
    if (c["int"].is_null()) {
      EXPECT_FALSE(i.has_value());
    } else if (c.contains("int_as_float")) {
      ASSERT_TRUE(i.has_value());
      ASSERT_TRUE(std::holds_alternative<double>(*i));
      EXPECT_EQ(format_float(std::get<double>(*i)), c["int_as_float"].get<std::string>());
    } else {
      ASSERT_TRUE(i.has_value());
      ASSERT_TRUE(std::holds_alternative<int64_t>(*i));
      EXPECT_EQ(std::to_string(std::get<int64_t>(*i)), c["int"].get<std::string>());
    }
    // The exact reading keeps every digit, at any size.
    const auto digits = read_int_digits(text);
    EXPECT_EQ(digits ? Json(text_form(json_integer(*digits))) : Json(), c["int"]);
  }
}

// A trailing stray byte or a cut-off multibyte sequence makes both readers return nothing instead
// of reading the valid prefix.
TEST(NumberText, InvalidUtf8ReadsAsNothing) {
  EXPECT_FALSE(read_float("5\xff").has_value());
  EXPECT_FALSE(read_int("\xc3").has_value());
}

}  // namespace
}  // namespace tavllm::text
