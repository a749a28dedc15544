/*
 * Checks the hand-written scanners of skill_scan against the regular expressions they replace, and
 * the skill text functions against fixture cases produced with Python's re. soup builds random
 * texts from fragments chosen to hit each pattern's edges: tag pieces, dash runs and many kinds of
 * white space. For each text, the scanner's span and payload must equal those of re::Regex on the
 * same text. Fixed seeds make every run see the same texts. The last test uses inputs that make
 * the patterns backtrack heavily and checks that the functions still give the results those
 * patterns define.
 */
#include "promptcraft/skill_scan.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/json.h"
#include "core/random.h"
#include "core/regex.h"
#include "promptcraft/skill_files.h"
#include "promptcraft/skills_section.h"
#include "promptcraft/text_cleanup.h"

namespace tavllm::promptcraft {
namespace {

// Reads and parses a JSON fixture from the promptcraft folder under TAVLLM_TEST_DATA_DIR, a path
// fixed when the tests are built.
Json fixture(const char* name) {
  return parse_json(fs::read_file(std::filesystem::path(TAVLLM_TEST_DATA_DIR) / "promptcraft" / name));
}

// Drawing the count with below(longest + 1) lets it reach longest, and a count of zero gives the
// empty text; each fragment is drawn independently.
std::string soup(SeededRandom& random, const std::vector<std::string>& fragments, uint32_t longest) {
  std::string text;
  const uint32_t n = random.below(longest + 1);
  for (uint32_t k = 0; k < n; ++k) text += fragments[random.below(static_cast<uint32_t>(fragments.size()))];
  return text;
}

// The span and group 1 of a pattern's match against those of a scan.
void expect_same(const std::optional<re::Match>& expected, const std::optional<TaggedRegion>& got, bool has_group) {
  // A scan that finds a region where the pattern finds none, or the reverse, fails here; ASSERT
  // stops before the dereferences below.
  ASSERT_EQ(got.has_value(), expected.has_value());
  if (!got) return;
  EXPECT_EQ(got->begin, expected->start());
  EXPECT_EQ(got->end, expected->end());
  // Patterns without a capture group are compared on the whole match, group 0.
  EXPECT_EQ(got->payload, has_group ? expected->group(1) : expected->group(0));
}

// Line feed is listed three times so it is drawn more often; the rest (CRLF, lone CR, tab,
// no-break space, line separator, a unit-separator control) probe what counts as white space.
const std::vector<std::string> kSpace = {" ", "\n", "\n", "\n", "\r\n", "\r", "\t", "\u00a0", "\u2028", "\u001f"};

// Taken by value so appending the white space does not touch the caller's list.
std::vector<std::string> with_space(std::vector<std::string> fragments) {
  fragments.insert(fragments.end(), kSpace.begin(), kSpace.end());
  return fragments;
}

// The scans against the patterns they replace, run by our own regex engine on
// short texts where backtracking is cheap; match spans included.
TEST(SkillScan, FrontMatterMatchesItsPatternOnRandomTexts) {
  // match anchors at the start of the text and front_matter_end only reports an end offset, so
  // just the end of the match is compared.
  const re::Regex pattern(R"(^\s*-{3,}\s*\r?\n.*?\r?\n\s*-{3,}\s*(?:\r?\n)?)", re::kDotAll);
  // "---" and "----" can open or close front matter; "--" and "-" are too short and test that the
  // dash run needs at least three.
  const auto fragments = with_space({"---", "---", "----", "--", "-", "a: b", "x", "\u00e9"});
  SeededRandom random(11);
  for (int i = 0; i < 20000; ++i) {
    const std::string text = soup(random, fragments, 14);
    SCOPED_TRACE(dump_json(Json(text)));
    const auto expected = pattern.match(text);
    const auto got = front_matter_end(text);
    ASSERT_EQ(got.has_value(), expected.has_value());
    if (got) {
      EXPECT_EQ(*got, expected->end());
    }
  }
}

TEST(SkillScan, WorkspaceItemMatchesItsPatternOnRandomTexts) {
  // search finds the first occurrence anywhere; group 1 is the item text from after "- Skills:"
  // and its white space up to the next line feed.
  const re::Regex pattern(R"(## Workspace.*?- Skills:\s*(.*?)\n)", re::kDotAll);
  const auto fragments = with_space({"## Workspace", "- Skills:", "- Skills:", "/p", "{skill-name}", "#", "-"});
  SeededRandom random(12);
  for (int i = 0; i < 20000; ++i) {
    const std::string text = soup(random, fragments, 12);
    SCOPED_TRACE(dump_json(Json(text)));
    expect_same(pattern.search(text), find_workspace_skills_item(text), true);
  }
}

TEST(SkillScan, SkillsSectionMatchesItsPatternOnRandomTexts) {
  // The heading must start the text or follow a line feed, and \b needs a word boundary after
  // "Skills", which the fragments "s", "_", ":", "é" and a combining accent test; the payload is
  // the whole span, hence has_group false.
  const re::Regex pattern(R"((^|\n)# Skills\b.*?<skills>.*?</skills>)", re::kDotAll);
  const auto fragments = with_space({"# Skills", "\n# Skills", "# Skills", "s", "_", ":", "\u00e9", "\u0301",
                                     "<skills>", "<skills>", "</skills>", "</skills>", "<skill>", "#"});
  SeededRandom random(13);
  for (int i = 0; i < 20000; ++i) {
    const std::string text = soup(random, fragments, 12);
    SCOPED_TRACE(dump_json(Json(text)));
    expect_same(pattern.search(text), find_skills_section(text), false);
  }
}

TEST(SkillScan, TagPairsMatchTheirPatternOnRandomTexts) {
  struct Pair {
    const char* pattern;
    const char* open;
    const char* close;
  };
  // Each opening tag is tried with the other tags in the fragments, so a pair must not be confused
  // with <skills> or other tags that start alike.
  const Pair pairs[] = {{"<skill>(.*?)</skill>", "<skill>", "</skill>"},
                        {"<name>(.*?)</name>", "<name>", "</name>"},
                        {"<description>(.*?)</description>", "<description>", "</description>"}};
  const auto fragments = with_space({"<skill>", "</skill>", "<skills>", "</skills>", "<name>", "</name>",
                                     "<description>", "</description>", "a", "<", "/", ">"});
  // One generator serves all three patterns, so each pattern sees a different set of texts.
  SeededRandom random(14);
  for (const Pair& p : pairs) {
    const re::Regex pattern(p.pattern, re::kDotAll);
    for (int i = 0; i < 5000; ++i) {
      const std::string text = soup(random, fragments, 12);
      SCOPED_TRACE(p.pattern + (" on " + dump_json(Json(text))));
      // finditer gives non-overlapping matches in order; they must line up one by one with
      // find_tag_pairs, and the first with find_tag_pair.
      const std::vector<re::Match> expected = pattern.finditer(text);
      const std::vector<TaggedRegion> got = find_tag_pairs(text, p.open, p.close);
      ASSERT_EQ(got.size(), expected.size());
      for (size_t m = 0; m < got.size(); ++m) expect_same(expected[m], got[m], true);
      expect_same(pattern.search(text), find_tag_pair(text, p.open, p.close), true);
    }
  }
}

// Expected results of Python's re on the reference patterns, written by
// scripts/skill_text_expected.py.
TEST(SkillTextReference, GetSkillContentMatchesPython) {
  const Json cases = fixture("skill_content_cases.json");
  // Requiring more than 100 cases keeps an empty or cut-off fixture from passing unnoticed.
  ASSERT_GT(cases.size(), 100u);
  for (const Json& c : cases) {
    const std::string text = c.at("text").get<std::string>();
    SCOPED_TRACE(dump_json(Json(text)));
    EXPECT_EQ(get_skill_content(text, "/s/x"), c.at("content").get<std::string>());
  }
}

TEST(SkillTextReference, PreprocessSystemSkillsMatchesPython) {
  const Json cases = fixture("skills_section_cases.json");
  ASSERT_GT(cases.size(), 100u);
  for (const Json& c : cases) {
    const std::string text = c.at("text").get<std::string>();
    SCOPED_TRACE(dump_json(Json(text)));
    const PreprocessedSkills got = preprocess_system_skills(text);
    EXPECT_EQ(got.processed_text, c.at("processed").get<std::string>());
    EXPECT_EQ(got.path_template, c.at("template").get<std::string>());
    std::vector<SkillEntry> skills;
    // Each fixture skill is a two-element array of name then description.
    for (const Json& s : c.at("skills")) skills.push_back({s.at(0).get<std::string>(), s.at(1).get<std::string>()});
    EXPECT_EQ(got.skills, skills);
  }
}

TEST(SkillTextReference, CleanTemplateArtifactsMatchesPython) {
  const Json cases = fixture("think_cleanup_cases.json");
  ASSERT_GT(cases.size(), 100u);
  for (const Json& c : cases) {
    const std::string text = c.at("text").get<std::string>();
    SCOPED_TRACE(dump_json(Json(text)));
    const Json& expected = c.at("cleaned");
    // A null in the fixture means no result and is compared with std::nullopt.
    EXPECT_EQ(clean_template_artifacts(text),
              expected.is_null() ? std::nullopt : std::optional<std::string>(expected.get<std::string>()));
  }
}

// Texts on which the patterns rescan the rest of the text from every opening
// (or every line feed), so that they fail at the regex engine's limits or run
// for minutes, are ordinary input: each gives its result.
std::string times(std::string_view piece, size_t n) {
  // Repeats piece n times; the reserve keeps the large inputs below from regrowing the buffer.
  std::string out;
  out.reserve(piece.size() * n);
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(SkillTextReference, TextsThatDefeatThePatternsGiveTheirResults) {
  // The dashes open front matter that never closes, so the text comes back unchanged.
  const std::string no_closing_line = "---\n" + std::string(20000, '\n') + "Body";
  EXPECT_EQ(get_skill_content(no_closing_line, "/s"), no_closing_line);
  // Front matter that never closes and ends in a long run of line feeds: the content is the
  // opening lines with the trailing line feeds dropped.
  EXPECT_EQ(get_skill_content("---\nname: x\n" + std::string(51200, '\n'), "/s"), "---\nname: x");
  EXPECT_EQ(get_skill_content("---\n" + std::string(20000, '\n') + "---\nBody", "/s"), "Body");
  // Two-dash lines are too short to close, so only the last "---" ends the front matter and "Body"
  // remains.
  EXPECT_EQ(get_skill_content("---\n" + times("a\n--\n", 20000) + "---\nBody", "/s"), "Body");

  // The section is cut whole even though no <skill> ever closes, so the text left is empty and no
  // entry is found.
  const std::string skills = "# Skills\n<skills>" + times("<skill><name>a</name>", 4762) + "</skills>";
  PreprocessedSkills got = preprocess_system_skills(skills);
  EXPECT_EQ(got.processed_text, "");
  EXPECT_TRUE(got.skills.empty());
  // 13333 workspace headings come before a single item; the match from the first heading reaches
  // it, and its {skill-name} placeholder is rewritten.
  got = preprocess_system_skills(times("## Workspace x\n", 13333) + "- Skills: /s/{skill-name}\n");
  EXPECT_EQ(got.path_template, "/s/{skill_name}");
  // No </skills> follows any <skills>, so there is no section; each repeat is 20 bytes, and 20 ×
  // 10000 = 200000 bytes stay.
  got = preprocess_system_skills(times("\n# Skills x <skills>", 10000));
  EXPECT_TRUE(got.skills.empty());
  EXPECT_EQ(got.processed_text.size(), 200000u);

  // The text is nothing but unclosed opening tags, so everything goes and the empty result becomes
  // nullopt.
  EXPECT_EQ(clean_template_artifacts(times("<think>", 28571)), std::nullopt);
  // The first <THINK>, matched without regard to case, opens a block that is never closed and
  // takes the rest of the text, leaving "Aword" after trimming.
  EXPECT_EQ(clean_template_artifacts("A" + times("word <THINK> and ", 10000)), "Aword");
  // Each closed block leaves its "b"; the trailing unclosed tags have nothing after them to
  // remove, so 10000 b's remain.
  EXPECT_EQ(clean_template_artifacts(times("<think>a</think>b", 10000) + times("<think>", 1000)),
            std::string(10000, 'b'));
}

}  // namespace
}  // namespace tavllm::promptcraft
