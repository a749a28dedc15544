// The filters and str methods that walk a text a character or a piece at a
// time, against what Python's Jinja2 3.1.6 rendered
// (tests/data/promptcraft/jinja_text_cases.json, from
// scripts/jinja_text_expected.py): case mapping with final sigma and
// expanding characters, also across the pieces of long texts; wordwrap's
// lines, long words cut line by line; urlencode of texts, dicts and pairs;
// float and int of text.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/errors.h"
#include "core/files.h"
#include "core/json.h"
#include "promptcraft/jinja/template.h"

namespace tavllm::jinja {
namespace {

TEST(JinjaTextCases, MatchJinja2Fixture) {
  const Json data = parse_json(
      fs::read_file(std::filesystem::path(TAVLLM_TEST_DATA_DIR) / "promptcraft" / "jinja_text_cases.json"));
  ASSERT_GT(data.at("cases").size(), 700u);
  for (const Json& c : data.at("cases")) {
    const std::string source = c.at("source").get<std::string>();
    SCOPED_TRACE(source + " with " + dump_json(c.at("variables")).substr(0, 200));
    std::string text, kind;
    try {
      text = Template::compile(source)->render(c.at("variables"));
    } catch (const Error& e) {
      text = e.what();
      kind = e.kind();
    }
    if (c.contains("expected")) {
      EXPECT_EQ(kind, "") << text;
      EXPECT_EQ(text, c.at("expected").get<std::string>());
    } else {
      EXPECT_EQ(kind, c.at("error").get<std::string>()) << text;
    }
  }
}

}  // namespace
}  // namespace tavllm::jinja
