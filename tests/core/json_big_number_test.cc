// Integers far beyond 64 bits and numbers beyond the range of a double,
// against the expectations scripts/gen_big_number_cases.py computed with
// python3's json, its exact int/float comparison and jsonschema.
#include <fstream>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/json.h"
#include "core/json_repair.h"
#include "core/json_schema.h"

namespace tavllm {
namespace {

const Json& cases() {
  static const Json data = [] {
    std::ifstream in(std::string(TAVLLM_TEST_DATA_DIR) + "/core/big_number_cases.json");
    std::stringstream buffer;
    buffer << in.rdbuf();
    return parse_json(buffer.str());
  }();
  return data;
}

// Read as python3 reads them and written back digit for digit; refused where
// python3 refuses (more than 4,300 digits) or reads an infinity. Repair
// returns a valid container as it is.
TEST(BigNumbers, DocumentsReadAsPythonReadsThem) {
  const Json& documents = cases()["documents"];
  ASSERT_GT(documents.size(), 50u);
  int refused = 0;
  for (const auto& c : documents) {
    const std::string& text = c["text"].get_ref<const std::string&>();
    SCOPED_TRACE(text.substr(0, 80));
    if (c["expected"].is_null()) {
      ++refused;
      EXPECT_THROW(parse_json(text), JsonDecodeError);
      EXPECT_FALSE(try_parse_json(text).has_value());
      continue;
    }
    const std::string& expected = c["expected"].get_ref<const std::string&>();
    const Json value = parse_json(text);
    EXPECT_EQ(dump_json(value), expected);
    EXPECT_TRUE(json_equal(parse_json(dump_json(value, {.indent = 1})), value));
    if (text.front() == '[' || text.front() == '{') {
      EXPECT_EQ(repair_json(text), expected);
    }
  }
  EXPECT_GE(refused, 10);
}

TEST(BigNumbers, RefusalsSayWhyAndWhere) {
  const std::string long_integer = "[1, -" + std::string(kJsonMaxIntegerDigits + 1, '7') + "]";
  const std::string longest_by_far = R"({"a": "1", "b": )" + std::string(6000, '9') + "}";
  const std::string wide_float = "[0.5, \"-2\", 1" + std::string(400, '0') + ".5]";
  const struct {
    std::string text;
    const char* message;
  } refusals[] = {
      {.text = long_integer, .message = "Integer of more than 4300 digits: line 1 column 5 (char 4)"},
      {.text = longest_by_far, .message = "Integer of more than 4300 digits: line 1 column 17 (char 16)"},
      {.text = wide_float, .message = "Number out of range: line 1 column 13 (char 12)"},
      {.text = "[1e400]", .message = "Number out of range: line 1 column 2 (char 1)"},
      {.text = "\n-1e99999", .message = "Number out of range: line 2 column 1 (char 1)"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.text.substr(0, 40));
    try {
      parse_json(r.text);
      ADD_FAILURE() << "no error";
    } catch (const JsonDecodeError& e) {
      EXPECT_STREQ(e.what(), r.message);
    }
  }
  // The longest integer accepted, and the same number written as a float.
  const std::string longest = std::string(kJsonMaxIntegerDigits, '9');
  EXPECT_EQ(dump_json(parse_json("[" + longest + "]")), "[" + longest + "]");
  EXPECT_EQ(json_number_as_double(parse_json(longest)), HUGE_VAL);
  EXPECT_THROW(parse_json(longest + ".0"), JsonDecodeError);
  // A malformed document after a long integer names its own fault.
  try {
    parse_json("[" + longest + ", tru]");
    ADD_FAILURE() << "no error";
  } catch (const JsonDecodeError& e) {
    EXPECT_THAT(e.what(), ::testing::StartsWith("syntax error"));
  }
}

// compare_json_numbers and json_equal order big integers exactly against
// every number, as python3 compares int and float.
TEST(BigNumbers, CompareAsPythonCompares) {
  const Json& numbers = cases()["numbers"];
  const Json& order = cases()["order"];
  ASSERT_GT(order.size(), 10u);
  for (std::size_t i = 0; i < order.size(); ++i) {
    const Json a = parse_json(numbers[i].get_ref<const std::string&>());
    ASSERT_TRUE(is_big_integer(a));
    const std::string& row = order[i].get_ref<const std::string&>();
    for (std::size_t j = 0; j < numbers.size(); ++j) {
      const Json b = parse_json(numbers[j].get_ref<const std::string&>());
      SCOPED_TRACE(numbers[i].get<std::string>() + " vs " + numbers[j].get<std::string>());
      const std::partial_ordering o = compare_json_numbers(a, b);
      EXPECT_EQ(o < 0 ? '<' : o == 0 ? '=' : o > 0 ? '>' : '?', row[j]);
      EXPECT_EQ(json_equal(a, b), row[j] == '=');
      EXPECT_EQ(json_equal(Json::array({b}), Json::array({a})), row[j] == '=');
    }
  }
}

TEST(BigNumbers, SchemasDecideAsJsonschemaDoes) {
  const Json& numbers = cases()["numbers"];
  for (const auto& [schema_text, verdicts] : cases()["schemas"].items()) {
    const JsonSchema schema = JsonSchema::compile(parse_json(schema_text));
    const std::string& expected = verdicts.get_ref<const std::string&>();
    ASSERT_EQ(expected.size(), numbers.size());
    for (std::size_t i = 0; i < numbers.size(); ++i) {
      if (expected[i] == '-') continue;
      SCOPED_TRACE(schema_text.substr(0, 60) + " on " + numbers[i].get<std::string>().substr(0, 60));
      EXPECT_EQ(schema.validate(parse_json(numbers[i].get_ref<const std::string&>())).valid, expected[i] == '1');
    }
  }
}

}  // namespace
}  // namespace tavllm
