/*
 * Specifies preprocess_system_skills by examples. One input text gives three results: the text
 * with the first "# Skills" section cut out, the entries parsed from that section's <skill> tags,
 * and a path template from the "- Skills:" item of a "## Workspace" block. Every test compares all
 * three results, so a change to one step shows which outputs it moved. The cases cover heading
 * recognition, collapsing of line feeds after a cut, trimming of names and descriptions, and the
 * rewriting of {skill-name} to {skill_name}.
 */
#include "promptcraft/skills_section.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.h"
#include "core/text.h"

namespace tavllm::promptcraft {
namespace {

// Joins with line feeds and adds none after the last part.
std::string lines(const std::vector<std::string>& parts) { return text::join(parts, "\n"); }

// The smallest section body that yields one entry: name "a", description "d".
constexpr char kOneSkill[] = "<skills><skill><name>a</name><description>d</description></skill></skills>";

TEST(PreprocessSystemSkills, WorkedExample) {
  // The second skill has no description and is dropped; cutting the section with its leading line
  // feed leaves four line feeds before "Tail text", which collapse to two.
  const std::string input = lines({
      "You are an agent.",
      "",
      "## Workspace",
      "- Root: /w",
      "- Skills: /home/u/.skills/{skill-name}/SKILL.md",
      "",
      "# Skills",
      "Use skills.",
      "<skills>",
      "<skill>",
      "<name> pdf </name>",
      "<description> Read PDFs </description>",
      "</skill>",
      "<skill><name>x</name></skill>",
      "</skills>",
      "",
      "",
      "Tail text",
  });
  // The workspace item stays in the text with its hyphen; only the template copy is rewritten.
  const PreprocessedSkills expected{
      .processed_text = lines({
          "You are an agent.",
          "",
          "## Workspace",
          "- Root: /w",
          "- Skills: /home/u/.skills/{skill-name}/SKILL.md",
          "",
          "Tail text",
      }),
      .path_template = "/home/u/.skills/{skill_name}/SKILL.md",
      .skills = {{.skill_name = "pdf", .description = "Read PDFs"}},
  };
  EXPECT_EQ(preprocess_system_skills(input), expected);
}

TEST(PreprocessSystemSkills, PathTemplate) {
  struct Case {
    const char* name;
    std::string input;
    std::string path_template;
  };
  // The white space after "- Skills:" may cross line feeds, so an empty item takes the next
  // non-blank line, even a heading; the item needs a line feed after it, and the workspace heading
  // must come first.
  const Case cases[] = {
      {"path on the next line", "## Workspace\n- Skills:\n/p/{skill-name}.md\nrest", "/p/{skill_name}.md"},
      {"no line feed after the path", "## Workspace\n- Skills: /p/x.md", ""},
      {"empty item at the end", "## Workspace\n- Skills:   \n", ""},
      {"empty item, next non-blank line taken", "## Workspace\n- Skills:   \n\n## Next\n", "## Next"},
      {"carriage return trimmed", "## Workspace\n- Skills: /p/{skill-name}\r\nmore", "/p/{skill_name}"},
      {"item far below the heading", "## Workspace\n- Root: /w\n\nnotes\n- Skills: a/{skill-name}\n", "a/{skill_name}"},
      {"no workspace block", "- Skills: /p/{skill-name}\n", ""},
      {"only the hyphenated placeholder is rewritten", "## Workspace\n- Skills: {skill_name}/{skill-name}/{x}\n",
       "{skill_name}/{skill_name}/{x}"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const PreprocessedSkills got = preprocess_system_skills(test.input);
    EXPECT_EQ(got.path_template, test.path_template);
    EXPECT_EQ(got.processed_text, test.input);  // no section: the text stays as it is
    EXPECT_TRUE(got.skills.empty());
  }
}

TEST(PreprocessSystemSkills, Section) {
  using Entries = std::vector<SkillEntry>;
  struct Case {
    const char* name;
    std::string input;
    std::string processed;
    Entries skills;
  };
  const std::string one = kOneSkill;
  const Entries a = {{.skill_name = "a", .description = "d"}};
  // A cut takes the section's leading line feed; at the start of the text there is none, so the
  // one after </skills> stays. After a cut, every run of three or more line feeds becomes two
  // ("\n\n\n\nend\n\n\n" gives "\n\nend\n\n"); without a cut nothing collapses.
  const Case cases[] = {
      {"section at the start keeps the following line feed", "# Skills\n" + one + "\nafter", "\nafter", a},
      {"runs of line feeds collapse anywhere once a section is cut", "# Skills\n" + one + "\n\n\n\nend\n\n\n",
       "\n\nend\n\n", a},
      {"far from the section", "A\n\n\n\nB\n# Skills\n<skills></skills>\nC", "A\n\nB\nC", {}},
      {"no section: nothing collapses", "A\n\n\n\nB\n## Skills\n<skills></skills>\nC",
       "A\n\n\n\nB\n## Skills\n<skills></skills>\nC", {}},
      {"# Skillset is no section", "X\n# Skillset\n" + one, "X\n# Skillset\n" + one, {}},
      {"# Skills: is a section", "X\n# Skills:\n" + one, "X", a},
      {"# Skills list is a section", "X\n# Skills list\n" + one, "X", a},
      {"heading not at a line start", "X # Skills\n" + one, "X # Skills\n" + one, {}},
      {"no <skills> pair", "X\n# Skills\nno pair here\n\n\n\nY", "X\n# Skills\nno pair here\n\n\n\nY", {}},
      {"text between heading and list goes with the section", "X\n# Skills\nUse them.\n\n" + one + "\nY", "X\nY",
       a},
      {"only the first section is cut", "# Skills\n" + one + "\n# Skills\n" + one, "\n# Skills\n" + one, a},
      {"tags with attributes or other case are not recognised",
       "X\n# Skills\n<skills><skill id=\"1\"><name>a</name><description>d</description></skill>"
       "<skill><name>b</name><description>e</description></skill>"
       "<skill><NAME>c</NAME><description>f</description></skill>"
       "<skill>\n<description> only </description><name>\tz\t</name></skill></skills>",
       "X",
       {{.skill_name = "b", .description = "e"}, {.skill_name = "z", .description = "only"}}},
      {"empty and duplicate names are kept",
       "# Skills\n<skills><skill><name> </name><description></description></skill>"
       "<skill><name>a</name><description>1</description></skill>"
       "<skill><name>a</name><description>2</description></skill></skills>",
       "",
       {{.skill_name = "", .description = ""},
        {.skill_name = "a", .description = "1"},
        {.skill_name = "a", .description = "2"}}},
      {"non-ASCII text and Unicode blanks trimmed",
       "# Skills\n<skills><skill><name>\u3000读取\u00a0</name><description> PDF 文件 </description></skill></skills>",
       "",
       {{.skill_name = "读取", .description = "PDF 文件"}}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const PreprocessedSkills got = preprocess_system_skills(test.input);
    EXPECT_EQ(got.processed_text, test.processed);
    EXPECT_EQ(got.skills, test.skills);
    EXPECT_EQ(got.path_template, "");
  }
}

TEST(PreprocessSystemSkills, TemplateAndSectionAreIndependent) {
  // The section is cut first, leaving its trailing line feed; the template comes from the
  // workspace item after it, which keeps its hyphen in the text.
  const std::string input = "# Skills\n" + std::string(kOneSkill) + "\n## Workspace\n- Skills: s/{skill-name}\n";
  const PreprocessedSkills got = preprocess_system_skills(input);
  EXPECT_EQ(got.processed_text, "\n## Workspace\n- Skills: s/{skill-name}\n");
  EXPECT_EQ(got.path_template, "s/{skill_name}");
  EXPECT_EQ(got.skills.size(), 1u);
}

TEST(SkillEntry, JsonHasBothKeysInOrder) {
  // The keys come out in declaration order, with ", " and ": " as separators.
  EXPECT_EQ(dump_json(Json(SkillEntry{.skill_name = "pdf", .description = "Read"})),
            R"({"skill_name": "pdf", "description": "Read"})");
}

}  // namespace
}  // namespace tavllm::promptcraft
