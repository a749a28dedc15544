// Substring search in templates (find, rfind, index, rindex, count, split,
// rsplit, partition, rpartition, replace and `in`), against what Python's
// Jinja2 3.1.6 rendered over generated texts
// (tests/data/promptcraft/jinja_search_cases.json, from
// scripts/jinja_search_expected.py), and the inputs that make a naive search
// take time growing with the square of the text: at the default budget each
// gives its answer.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/files.h"
#include "core/json.h"
#include "promptcraft/jinja/template.h"

namespace tavllm::jinja {
namespace {

TEST(JinjaSearch, MatchesJinja2Fixture) {
  const Json data = parse_json(
      fs::read_file(std::filesystem::path(TAVLLM_TEST_DATA_DIR) / "promptcraft" / "jinja_search_cases.json"));
  std::vector<std::shared_ptr<const Template>> templates;
  for (const Json& source : data.at("templates")) templates.push_back(Template::compile(source.get<std::string>()));
  ASSERT_GT(data.at("cases").size(), 400u);
  for (const Json& c : data.at("cases")) {
    const Json& variables = c.at("variables");
    for (size_t i = 0; i < templates.size(); ++i) {
      SCOPED_TRACE(data.at("templates")[i].get<std::string>() + " with " + dump_json(variables));
      const Json& expected = c.at("results")[i];
      try {
        const std::string out = templates[i]->render(variables);
        EXPECT_TRUE(expected.is_string()) << out;
        if (expected.is_string()) {
          EXPECT_EQ(out, expected.get<std::string>());
        }
      } catch (const Error& e) {
        EXPECT_TRUE(expected.is_object()) << e.what();
        if (expected.is_object()) {
          EXPECT_EQ(e.kind(), expected.at("error").get<std::string>()) << e.what();
        }
      }
    }
  }
}

// A text of a's searched for a needle half its length that almost matches
// everywhere: a mismatch at the needle's last character (a naive search's
// worst case) or at its first (Horspool's, searching from the end).
TEST(JinjaSearch, NeedlesThatAlmostMatchEverywhereGiveTheirAnswers) {
  struct SearchCase {
    const char* source;
    const char* expected;
  };
  const SearchCase cases[] = {
      {"{{ ('a' * 2000000).find('a' * 1000000 ~ 'b') }}", "-1"},
      {"{{ ('a' * 2000000 ~ 'b') in ('a' * 4000000) }}", "False"},
      {"{{ ('a' * 2000000).rfind('b' ~ 'a' * 1000000) }}", "-1"},
      {"{{ ('a' * 2000000).rfind('a' * 1000000 ~ 'b') }}", "-1"},
      {"{{ ('a' * 2000000 ~ 'b').index('a' * 1000000 ~ 'b') }}", "1000000"},
      {"{{ ('b' ~ 'a' * 2000000).rindex('b' ~ 'a' * 1000000) }}", "0"},
      {"{{ ('a' * 2000000).find('a' * 1000000 ~ 'b', 1, 2000000) }}", "-1"},
      {"{{ ('a' * 2000000).rfind('b' ~ 'a' * 1000000, 0, -1) }}", "-1"},
      {"{{ ('a' * 2000000).count('a' * 1000000 ~ 'b') }}|{{ ('a' * 2000000).count('a' * 1000000 ~ 'b', 1) }}", "0|0"},
      {"{{ ('ab' * 1000000).count('ab' * 300000 ~ 'a') }}|{{ ('ab' * 1000000).count('ab' * 300000) }}", "3|3"},
      {"{{ ('a' * 2000000).split('a' * 1000000 ~ 'b')|length }}", "1"},
      {"{{ ('a' * 2000000).rsplit('b' ~ 'a' * 1000000)|length }}|{{ ('a' * 2000000).rsplit('a' * 1000000 ~ 'b')|length }}",
       "1|1"},
      {"{{ ('a' * 2000000).partition('a' * 1000000 ~ 'b')[0]|length }}", "2000000"},
      {"{{ ('a' * 2000000).rpartition('b' ~ 'a' * 1000000)[2]|length }}", "2000000"},
      {"{{ ('a' * 2000000).replace('a' * 1000000 ~ 'b', 'c')|length }}|"
       "{{ ('a' * 2000000).replace('a' * 1000000 ~ 'b', 'c', 1)|length }}|"
       "{{ ('a' * 2000000)|replace('a' * 1000000 ~ 'b', 'c')|length }}",
       "2000000|2000000|2000000"},
  };
  for (const SearchCase& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(Template::compile(c.source)->render(Json::object()), c.expected);
  }
}

}  // namespace
}  // namespace tavllm::jinja
