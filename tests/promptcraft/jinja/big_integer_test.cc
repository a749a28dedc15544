// Integers beyond 64 bits in templates, against what Python's Jinja2 3.1.6
// rendered (tests/data/promptcraft/jinja_big_integer_cases.json, from
// scripts/jinja_big_integer_expected.py): printed, converted, compared and
// computed exactly, or refused with OverflowError where the engine's exact
// arithmetic (signed 128 bits) ends, never with other digits; and the
// numeric filters and tests at the edges of the double range (filesizeformat,
// odd and even, round's three methods).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/errors.h"
#include "core/files.h"
#include "core/json.h"
#include "promptcraft/jinja/template.h"

namespace tavllm::jinja {
namespace {

struct BigIntegerOutcome {
  std::string text;
  std::string kind;  // empty: rendered
};

BigIntegerOutcome render_outcome(const std::string& source, const Json& variables) {
  try {
    return {Template::compile(source)->render(variables), ""};
  } catch (const Error& e) {
    return {e.what(), e.kind()};
  }
}

TEST(JinjaBigIntegers, MatchJinja2Fixture) {
  const Json data = parse_json(fs::read_file(std::filesystem::path(TAVLLM_TEST_DATA_DIR) / "promptcraft" /
                                             "jinja_big_integer_cases.json"));
  ASSERT_GT(data.at("cases").size(), 500u);
  int refused = 0;
  for (const Json& c : data.at("cases")) {
    const std::string source = c.at("source").get<std::string>();
    const Json& variables = c.contains("variables") ? c.at("variables") : data.at("variables");
    SCOPED_TRACE(source + " with " + dump_json(variables).substr(0, 200));
    const BigIntegerOutcome got = render_outcome(source, variables);
    if (c.contains("expected")) {
      EXPECT_EQ(got.kind, "") << got.text;
      EXPECT_EQ(got.text, c.at("expected").get<std::string>());
    } else if (c.contains("error")) {
      EXPECT_EQ(got.kind, c.at("error").get<std::string>()) << got.text;
    } else {
      // Python's digits need more than 128 bits: the engine refuses.
      ASSERT_TRUE(c.contains("engine_error"));
      EXPECT_EQ(got.kind, "OverflowError") << got.text << " (Python: " << c.at("python") << ")";
      ++refused;
    }
  }
  // The fixture exercises both sides of the 128-bit line.
  EXPECT_GT(refused, 10);
}

// Values that arrive as JSON text keep their digits on the way through a
// template, also when the template changes the dict that holds them.
TEST(JinjaBigIntegers, KeepDigitsFromJsonText) {
  const Json variables = parse_json(
      R"({"args": {"id": 123456789012345678901234567890, "u": 18446744073709551615,
          "neg": -9223372036854775809}})");
  const struct {
    const char* source;
    const char* expected;
  } cases[] = {
      {"{{ args|tojson }}",
       R"({"id": 123456789012345678901234567890, "u": 18446744073709551615, "neg": -9223372036854775809})"},
      {"{% set _ = args.update({'k': 1}) %}{{ args|tojson }}",
       R"({"id": 123456789012345678901234567890, "u": 18446744073709551615, "neg": -9223372036854775809, "k": 1})"},
      {"{% for k, v in args.items() %}{{ v + 1 }} {% endfor %}",
       "123456789012345678901234567891 18446744073709551616 -9223372036854775808 "},
      {"{{ (args.neg + 1) is integer }} {{ args.u - 18446744073709551615 }}", "True 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    const BigIntegerOutcome got = render_outcome(c.source, variables);
    EXPECT_EQ(got.kind, "") << got.text;
    EXPECT_EQ(got.text, c.expected);
  }
}

}  // namespace
}  // namespace tavllm::jinja
