#include "result_hooks/web_results.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "result_hooks/registry.h"
#include "result_hooks/short_links.h"

namespace tavllm::result_hooks {
namespace {

// Links below are made without a base: "/r/" and the code.
class SearchResultsTest : public ::testing::Test {
 protected:
  void SetUp() override { set_base_url(""); }
};

std::string empty_listing(const std::string& engine) {
  return R"({"results": [], "count": 0, "engine": ")" + engine + R"("})";
}

TEST_F(SearchResultsTest, EngineFromTheHeaderLine) {
  struct Case {
    const char* header;
    const char* engine;
  };
  const Case cases[] = {
      {"Results for: cats (via Bing)", "Bing"},
      {"Results for: cats (via\tDuck Duck)", "Duck Duck"},
      {"Results for: cats (via  Brave Search )", "Brave Search "},  // not trimmed
      {"Results for: cats (Bing)", ""},
      {"Results for: cats via Bing", ""},        // no ")" after it
      {"Results for: cats (via)", ""},           // no white space after "via"
      {"Results for: cats (Via Bing)", ""},      // exact case
      // The leftmost "via" wins, also inside the query or a longer word.
      {"Results for: trivia night (via Google)", "night (via Google"},
      {"Results for: via ferrata) (via Kagi)", "ferrata"},
      {"Ergebnisse für: Katzen (via Qwant Suisse – ä)", "Qwant Suisse – ä"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(parse_search_results_to_json(c.header), empty_listing(c.engine));
  }
}

TEST_F(SearchResultsTest, EmptyInputs) {
  EXPECT_EQ(parse_search_results_to_json(""), empty_listing(""));
  EXPECT_EQ(parse_search_results_to_json(" \n\t\u3000\r\n"), empty_listing(""));
  // The first line is the header even when it looks like a result.
  EXPECT_EQ(parse_search_results_to_json("1. Lost title\nhttps://lost.example/"),
            empty_listing(""));
}

TEST_F(SearchResultsTest, ResultsWithAndWithoutUrlLines) {
  const std::string listing =
      "Results for: llama (via Ecosia)\n"
      "intro text before any result\n"
      "7. First  \n"
      "  https://example.com/a  \n"
      "  Line one. \n"
      "\n"
      "  Line two.\n"
      "3. Second\n"
      "\n"                        // blank: the next line is no URL line
      "https://example.com/b\n"
      "HTTP://UPPER.example\n"    // scheme in capitals: a summary line
      "12.\n"                     // no white space after the dot: summary
      "2. Third\n"
      "https://example.com/a\n"   // the same URL again: the same link
      "http://x.org/page?q=1\n"   // a second URL line: summary
      "5.\tFourth\n";
  EXPECT_EQ(parse_search_results_to_json(listing),
            R"({"results": [)"
            R"({"title": "First", "url": "/r/cd69b81e", "summary": "Line one.\nLine two."}, )"
            R"({"title": "Second", "url": "", )"
            R"("summary": "https://example.com/b\nHTTP://UPPER.example\n12."}, )"
            R"({"title": "Third", "url": "/r/cd69b81e", "summary": "http://x.org/page?q=1"}, )"
            R"({"title": "Fourth", "url": "", "summary": ""}], )"
            R"("count": 4, "engine": "Ecosia"})");
  EXPECT_EQ(get_url("cd69b81e"), "https://example.com/a");
  EXPECT_EQ(get_url("4f56100c"), std::nullopt);  // summary URLs are not stored
}

TEST_F(SearchResultsTest, DigitsOfOtherScriptsAndUnicodeSpace) {
  const std::string listing =
      "Résultats pour : chats (via Qwant)\n"
      "\u0661. \u00dcber Katzen\n"          // ARABIC-INDIC DIGIT ONE
      "  Ein Text \u2013 \"gut\"\n"
      "\uff11\uff12.\u3000\u5168\u89d2\n"   // full-width "12." and IDEOGRAPHIC SPACE
      "\u0663.\n"
      "x1. not a title\n";
  EXPECT_EQ(parse_search_results_to_json(listing),
            R"({"results": [)"
            R"({"title": "Über Katzen", "url": "", "summary": "Ein Text – \"gut\""}, )"
            R"({"title": "全角", "url": "", "summary": "٣.\nx1. not a title"}], )"
            R"("count": 2, "engine": "Qwant"})");
}

TEST_F(SearchResultsTest, LinksFollowTheBase) {
  set_base_url("http://0.0.0.0:9000/");
  EXPECT_EQ(parse_search_results_to_json("h\n1. T\nhttps://example.com/b"),
            R"({"results": [{"title": "T", "url": "http://127.0.0.1:9000/r/43cc12e8", )"
            R"("summary": ""}], "count": 1, "engine": ""})");
  set_base_url("");
}

TEST(WebFetchResults, PageTextAndFallbacks) {
  struct Case {
    const char* name;
    std::string input;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {.name = "empty", .input = "", .expected = ""},
      {.name = "no JSON: trimmed text", .input = "  plain page\ttext \n", .expected = "plain page\ttext"},
      {.name = "text member unchanged",
       .input = R"( {"url": "u", "text": "  spaced\n"} )", .expected = "  spaced\n"},
      {.name = "non-ASCII", .input = R"({"text": "页面 \u00e9"})", .expected = "页面 é"},
      {.name = "no text member", .input = R"({"title": "x"})", .expected = ""},
      {.name = "null text", .input = R"({"text": null})", .expected = std::nullopt},
      {.name = "more after the value", .input = R"({"text": "a"} tail )",
       .expected = R"({"text": "a"} tail)"},
      {.name = "unterminated", .input = R"({"text": "a")", .expected = R"({"text": "a")"},
      // Valid JSON that is no object, or a "text" that is no text: the
      // input is taken as the page text.
      {.name = "number", .input = " 42 ", .expected = "42"},
      {.name = "string", .input = R"("quoted")", .expected = R"("quoted")"},
      {.name = "array", .input = "[1, 2]", .expected = "[1, 2]"},
      {.name = "true", .input = "true", .expected = "true"},
      {.name = "bare null", .input = "null", .expected = "null"},
      {.name = "text is a number", .input = R"({"text": 5})", .expected = R"({"text": 5})"},
      {.name = "text is a list", .input = "{\"text\": [\"a\"]}\n", .expected = R"({"text": ["a"]})"},
      {.name = "text is an object", .input = R"({"text": {}})", .expected = R"({"text": {}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_web_fetch_results(c.input), c.expected);
  }
}

TEST(WebFetchResults, NullTextReachesTheCallerThroughTheHook) {
  const ToolHook hook = get_tool_hook("Tinkerjay", "web_fetch", "qwen");
  EXPECT_EQ(hook(R"({"text": null})"), std::nullopt);
  EXPECT_EQ(hook(R"({"text": "page"})"), "page");
}

}  // namespace
}  // namespace tavllm::result_hooks
