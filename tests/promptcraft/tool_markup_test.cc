/*
 * Tests the scanners for tool_call blocks, tool_code turns and think blocks, each giving a begin,
 * an end and a trimmed payload, plus text_without_tool_markup and extract_thinking_content. They
 * are checked three ways. The first is against results from Python's re stored in a JSON data
 * file. The second is against the project regex engine running the reference patterns on random
 * fragment soup. The third is hand cases, including 100 KiB whitespace runs where those patterns
 * would backtrack quadratically.
 */
#include "promptcraft/tool_markup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/json.h"
#include "core/random.h"
#include "core/regex.h"
#include "core/text.h"
#include "promptcraft/tool_scan.h"

namespace tavllm::promptcraft {
namespace {

// Only payloads are compared here; spans are checked in the random-text test.
std::vector<std::string> payloads(const std::vector<TaggedRegion>& regions) {
  std::vector<std::string> out;
  for (const TaggedRegion& region : regions) out.emplace_back(region.payload);
  return out;
}

// A null in the data file stands for an expected nullopt.
std::optional<std::string> optional_text(const Json& value) {
  if (value.is_null()) return std::nullopt;
  return value.get<std::string>();
}

// Expected results of Python's re on the reference patterns, written by
// scripts/tool_markup_expected.py.
TEST(ToolMarkupReference, ScansAndRemovalMatchPythonOnBlockSoup) {
  const Json cases = parse_json(
      fs::read_file(std::filesystem::path(TAVLLM_TEST_DATA_DIR) / "promptcraft" / "tool_markup_cases.json"));
  // Guards against a truncated or missing data file silently passing with few cases.
  ASSERT_GT(cases.size(), 100u);
  for (const Json& c : cases) {
    const std::string text = c.at("text").get<std::string>();
    // The text is traced JSON-escaped so that control characters show up readably.
    SCOPED_TRACE(dump_json(Json(text)));
    EXPECT_EQ(payloads(scan_tool_call_blocks(text)), c.at("blocks").get<std::vector<std::string>>());
    EXPECT_EQ(payloads(scan_tool_code_turns(text)), c.at("tool_code").get<std::vector<std::string>>());
    EXPECT_EQ(payloads(scan_thinking_blocks(text)), c.at("thinking").get<std::vector<std::string>>());
    EXPECT_EQ(text_without_tool_markup(text), optional_text(c.at("markup")));
    EXPECT_EQ(extract_thinking_content(text), optional_text(c.at("reasoning")));
  }
}

// The scans against the patterns they replace, run by our own regex engine on
// short texts where backtracking is cheap; match spans included.
TEST(ToolMarkupReference, ScansMatchTheirPatternsOnRandomTexts) {
  // Pairs a reference pattern and its flags with the scanner that must give the same matches.
  struct Scan {
    const char* pattern;
    uint32_t flags;
    std::vector<TaggedRegion> (*scan)(std::string_view);
  };
  // A tool_call block ends at a closing tag, at the next opening tag (a lookahead, not consumed)
  // or at the end of text. A tool_code turn needs its closing tag. Think tags ignore letter case.
  const std::vector<Scan> scans = {
      {R"(<tool_call>\s*(.*?)\s*(?:</tool_call>|(?=<tool_call>)|\Z))", re::kDotAll, scan_tool_call_blocks},
      {R"(<start_of_turn>tool_code\s*(.*?)\s*</start_of_turn>)", re::kDotAll, scan_tool_code_turns},
      {R"(<think>\s*(.*?)\s*</think>)", re::kDotAll | re::kIgnoreCase, scan_thinking_blocks},
  };
  // Tag pieces are mixed with Unicode spaces, separators and control characters to probe which
  // characters each scanner treats as whitespace.
  const std::vector<std::string> fragments = {
      "<tool_call>", "</tool_call>", "<start_of_turn>tool_code", "</start_of_turn>", "<think>", "</THINK>",
      "<thin\u212a>",  // KELVIN SIGN folds to k
      "a", "{}", "\u00e9", " ", "\n", "\t", "\u2029", "\u001f", "\u00a0", "<", "/"};
  // A fixed seed makes any failing text reproducible.
  SeededRandom random(7);
  for (const Scan& s : scans) {
    const re::Regex pattern(s.pattern, s.flags);
    for (int i = 0; i < 3000; ++i) {
      std::string text;
      // Texts stay short so the backtracking engine finishes quickly.
      const uint32_t n = random.below(12);
      for (uint32_t k = 0; k < n; ++k) text += fragments[random.below(fragments.size())];
      SCOPED_TRACE(s.pattern + (" on " + dump_json(Json(text))));
      const std::vector<re::Match> expected = pattern.finditer(text);
      const std::vector<TaggedRegion> got = s.scan(text);
      // Asserting the count first stops the loop below from indexing past the expected matches.
      ASSERT_EQ(got.size(), expected.size());
      for (size_t m = 0; m < got.size(); ++m) {
        EXPECT_EQ(got[m].begin, expected[m].start());
        EXPECT_EQ(got[m].end, expected[m].end());
        EXPECT_EQ(got[m].payload, expected[m].group(1));
      }
    }
  }
}

TEST(TextWithoutToolMarkup, RemovesMarkupAsTheAnswerShows) {
  struct Case {
    std::string text;
    std::optional<std::string> expected;
  };
  // Pure markup gives "", but the same markup with a trailing newline gives nullopt. Unclosed
  // blocks are cut to the end, a stray closing tag stays, and a nested opening tag ends at the
  // first close. A tool_code turn also drops the text around it. Bare tool_code and tool_output
  // words go only as whole words. Blank-line runs collapse to one blank line, and an invalid byte
  // becomes the UTF-8 replacement character.
  const std::vector<Case> cases = {
      {.text = "", .expected = ""},
      {.text = "<tool_call>{\"name\": \"a\", \"arguments\": {}}</tool_call>", .expected = ""},
      {.text = "<tool_call>{\"name\": \"a\", \"arguments\": {}}</tool_call>\n", .expected = std::nullopt},
      {.text = "<tool_call>{\"name\": \"a\"", .expected = ""},
      {.text = "<tool_call>{\"name\": \"a\"\n", .expected = ""},
      {.text = "Hello <tool_call>{}</tool_call>", .expected = "Hello"},
      {.text = "Answer.\n<tool_call>{\"name\": \"a\"}\nmore text", .expected = "Answer."},
      {.text = "Done.</tool_call>", .expected = "Done.</tool_call>"},
      {.text = "A<tool_call>1<tool_call>2</tool_call>B", .expected = "AB"},
      {.text = "I will run it.</start_of_turn>\n<start_of_turn>tool_code\nprint(1)\n</start_of_turn>\n"
               "<start_of_turn>model\nAll done.",
       .expected = "I will run it."},
      {.text = "<start_of_turn>tool_code\nprint(1)\n</start_of_turn>", .expected = "print(1)"},
      {.text = "<start_of_turn>tool_output\n42\n</start_of_turn>\nThe answer is 42.", .expected = "The answer is 42."},
      {.text = "call tool_code or tool_output, not my_tool_code", .expected = "call  or , not my_tool_code"},
      {.text = "a\n\n\n\nb", .expected = "a\n\nb"},
      {.text = "<THINK>plan</Think>Answer", .expected = "Answer"},
      {.text = "Answer<think>unfinished", .expected = "Answer"},
      {.text = "<think>only reasoning</think>", .expected = std::nullopt},
      {.text = "a\xff" "b", .expected = "a\xef\xbf\xbd" "b"},
  };
  for (const Case& c : cases) {
    // The text is decoded with replacement so that invalid bytes can still be dumped as JSON in
    // the trace.
    SCOPED_TRACE(dump_json(Json(text::decode_utf8_replace(c.text))));
    EXPECT_EQ(text_without_tool_markup(c.text), c.expected);
  }
}

TEST(ExtractThinkingContent, JoinsClosedBlocks) {
  struct Case {
    std::string text;
    std::optional<std::string> expected;
  };
  // Only closed blocks count, and each is trimmed and joined with a newline. Empty blocks give ""
  // rather than nullopt. A nested opening tag stays in the payload because the first close ends
  // the outer block.
  const std::vector<Case> cases = {
      {.text = "", .expected = std::nullopt},
      {.text = "no reasoning", .expected = std::nullopt},
      {.text = "<think>  a  </think>x<think>b</think>", .expected = "a\nb"},
      {.text = "<THINK>upper</THINK>", .expected = "upper"},
      {.text = "<think></think>", .expected = ""},
      {.text = "<think> </think><think>\n</think>", .expected = ""},
      {.text = "<think>unclosed", .expected = std::nullopt},
      {.text = "<think>outer <think>inner</think>", .expected = "outer <think>inner"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(extract_thinking_content(c.text), c.expected);
  }
}

// Long white-space runs that make the reference patterns backtrack
// quadratically (and hit the regex engine's limit) are ordinary model text.
TEST(ToolMarkupLongWhiteSpace, ResultsAsThePatternsDefine) {
  const std::string ws(100 * 1024, ' ');
  // The newline inside the run checks that inner whitespace is kept in the payload while the edges
  // are trimmed.
  const std::string mixed = ws + "\n" + ws;

  const std::string block = "<tool_call>" + ws + "{\"a\": 1}" + mixed + "x" + ws + "</tool_call>";
  EXPECT_EQ(payloads(scan_tool_call_blocks(block)), std::vector<std::string>{"{\"a\": 1}" + mixed + "x"});
  EXPECT_EQ(text_without_tool_markup("Hi " + block + ws), "Hi");

  const std::string unclosed = "<tool_call>x" + ws + "y" + ws;
  // An unclosed block runs to the end of text, with its trailing spaces trimmed.
  EXPECT_EQ(payloads(scan_tool_call_blocks(unclosed)), std::vector<std::string>{"x" + ws + "y"});

  const std::string turn = "</start_of_turn>\n<start_of_turn>tool_code" + ws + "print(1)" + ws + "2" + ws + "</start_of_turn>";
  EXPECT_EQ(payloads(scan_tool_code_turns("Run:" + turn)), std::vector<std::string>{"print(1)" + ws + "2"});
  EXPECT_EQ(text_without_tool_markup("Run:" + turn), "Run:");
  // An unclosed tool_code turn gives no match at all.
  EXPECT_TRUE(scan_tool_code_turns("<start_of_turn>tool_code" + ws + "x" + ws).empty());

  EXPECT_EQ(extract_thinking_content("<think>a" + ws + "b" + ws + "</think>"), "a" + ws + "b");
  EXPECT_EQ(extract_thinking_content("<think>a" + ws + "b" + ws), std::nullopt);
  // An unclosed tool_output turn removes everything after it, including "Answer".
  EXPECT_EQ(text_without_tool_markup("<start_of_turn>tool_output" + ws + "x" + ws + "\nAnswer"), "");
}

}  // namespace
}  // namespace tavllm::promptcraft
