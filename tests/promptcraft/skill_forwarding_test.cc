/*
 * Checks inject_skills_for_forwarding, which takes a chat request and an optional chosen skill and
 * returns the messages with the first "system" message rewritten. Its "# Skills" section is cut.
 * When the chosen skill is listed there, the "- Skills:" path template is filled with its name,
 * the file is read, and its processed text is appended under an "# Actived Skill:" header. The
 * fixture writes skill files under a fresh temporary directory; system_text builds a system prompt
 * and fixed_text gives what is left of it after the cut. Warnings are collected through
 * log::Capture from the "promptcraft" logger.
 */
#include "promptcraft/skill_forwarding.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/log.h"

namespace tavllm::promptcraft {
namespace {

namespace stdfs = std::filesystem;

// Content is a plain string, and every other field keeps its default.
ChatMessage text_message(std::string role, std::string content) {
  return ChatMessage{.role = std::move(role), .content = std::move(content)};
}

// Writes one <skill> entry per name, in the given order, under the "# Skills" heading that the
// function cuts.
std::string skills_xml(const std::vector<std::string>& names) {
  std::string xml = "# Skills\n<skills>";
  for (const std::string& name : names) {
    xml += "<skill><name>" + name + "</name><description>about " + name + "</description></skill>";
  }
  return xml + "</skills>";
}

class SkillForwarding : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = (stdfs::temp_directory_path() / ("tavllm_skill_fwd_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name()))
               .string();
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_);
  }
  void TearDown() override { stdfs::remove_all(dir_); }

  // Writes <dir>/<name>/SKILL.md and returns its path.
  std::string write_skill(const std::string& name, const std::string& bytes) {
    const std::string folder = dir_ + "/" + name;
    stdfs::create_directories(folder);
    std::ofstream(folder + "/SKILL.md", std::ios::binary) << bytes;
    return folder + "/SKILL.md";
  }

  // "You are X.", a blank line, the workspace block with `path_template`
  // (default: <dir>/{skill-name}/SKILL.md), a blank line, the skills section.
  std::string system_text(const std::vector<std::string>& names, std::string path_template = "") {
    if (path_template.empty()) path_template = dir_ + "/{skill-name}/SKILL.md";
    return "You are X.\n\n## Workspace\n- Skills: " + path_template + "\n\n" + skills_xml(names);
  }
  // The system text left once the section is cut, trimmed.
  std::string fixed_text(std::string path_template = "") {
    if (path_template.empty()) path_template = dir_ + "/{skill-name}/SKILL.md";
    return "You are X.\n\n## Workspace\n- Skills: " + path_template;
  }

  std::vector<ChatMessage> request(const std::string& system) {
    return {text_message("system", system), text_message("user", "Read a.pdf")};
  }

  // EXPECT is used rather than ASSERT because gtest's ASSERT macros work only in void functions; a
  // non-string content yields "", so the calling test goes on.
  std::string system_of(const std::vector<ChatMessage>& messages) {
    EXPECT_FALSE(messages.empty());
    EXPECT_EQ(messages.front().role, "system");
    const auto* text = std::get_if<std::string>(&messages.front().content);
    EXPECT_NE(text, nullptr);
    return text ? *text : "";
  }

  // Only warn-level records are kept, so info or debug output does not disturb the expected lists.
  std::vector<std::string> warnings(const log::Capture& capture) {
    std::vector<std::string> out;
    for (const log::Record& record : capture.records("promptcraft")) {
      if (record.level == spdlog::level::warn) out.push_back(record.message);
    }
    return out;
  }

  std::string dir_;
};

TEST_F(SkillForwarding, WorkedExample) {
  write_skill("pdf", "---\nname: pdf\n---\nRun {{SKILL_DIR}}/tool.py");
  const auto messages = request(system_text({"pdf"}));
  log::Capture capture;
  const auto out = inject_skills_for_forwarding(messages, "pdf");
  ASSERT_EQ(out.size(), 2u);
  // The front matter is stripped, {{SKILL_DIR}} becomes the folder holding SKILL.md, and blank
  // lines separate the remaining text, the header and the body.
  EXPECT_EQ(system_of(out), fixed_text() + "\n\n# Actived Skill: pdf\n\nRun " + dir_ + "/pdf/tool.py");
  EXPECT_EQ(out[0], (ChatMessage{.role = "system", .content = system_of(out)}));  // other fields at defaults
  EXPECT_EQ(out[1], messages[1]);
  // A successful load logs no warning.
  EXPECT_TRUE(warnings(capture).empty());
}

TEST_F(SkillForwarding, OnlyTheChosenListedSkill) {
  write_skill("pdf", "Use pdf.");
  write_skill("web", "Use web.");
  struct Case {
    const char* name;
    std::vector<std::string> listed;
    std::optional<std::string> skill;
    std::string expected_tail;
  };
  // The section is cut even when no skill is chosen. A header appears only for a listed name that
  // matches exactly, once for each time it is listed.
  const Case cases[] = {
      {"no skill", {"pdf", "web"}, std::nullopt, ""},
      {"unlisted name", {"pdf"}, "web", ""},
      {"names compare case-sensitively", {"pdf"}, "PDF", ""},
      {"the chosen one only", {"pdf", "web"}, "web", "\n\n# Actived Skill: web\n\nUse web."},
      {"listed twice, injected twice", {"pdf", "web", "pdf"}, "pdf",
       "\n\n# Actived Skill: pdf\n\nUse pdf.\n\n# Actived Skill: pdf\n\nUse pdf."},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const auto out = inject_skills_for_forwarding(request(system_text(test.listed)), test.skill);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(system_of(out), fixed_text() + test.expected_tail);
  }
}

TEST_F(SkillForwarding, PassesTheListOnUnchanged) {
  const std::vector<ChatMessage> base = {text_message("user", "hi"), text_message("assistant", "hello")};
  struct Case {
    const char* name;
    std::vector<ChatMessage> messages;
  };
  auto with_system = [&](ChatMessage system) {
    std::vector<ChatMessage> m = base;
    m.insert(m.begin() + 1, std::move(system));
    return m;
  };
  // In each of these cases the list comes back exactly as given, section included. The cases are:
  // no message with the role "system" (matched case-sensitively), whitespace-only text, no
  // content, no path template, or a template with no skill entries.
  const Case cases[] = {
      {"empty list", {}},
      {"no system message", base},
      {"role System is no system message", with_system(text_message("System", system_text({"pdf"})))},
      {"blank system text", with_system(text_message("system", " \n "))},
      {"absent content", with_system(ChatMessage{.role = "system"})},
      {"section without template", with_system(text_message("system", "You are X.\n" + skills_xml({"pdf"})))},
      {"template without entries", with_system(text_message("system", system_text({})))},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(inject_skills_for_forwarding(test.messages, "pdf"), test.messages);
  }
}

// The first system message moves to the front, the other messages keep their relative order, and a
// later system message is left as it was.
TEST_F(SkillForwarding, SystemMessageMovesFirst) {
  write_skill("pdf", "Use pdf.");
  const std::vector<ChatMessage> messages = {
      text_message("user", "one"), text_message("system", system_text({"pdf"})), text_message("assistant", "two"),
      text_message("system", "second system message stays")};
  const auto out = inject_skills_for_forwarding(messages, "pdf");
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(system_of(out), fixed_text() + "\n\n# Actived Skill: pdf\n\nUse pdf.");
  EXPECT_EQ(out[1], messages[0]);
  EXPECT_EQ(out[2], messages[2]);
  EXPECT_EQ(out[3], messages[3]);
}

TEST_F(SkillForwarding, PartsListJoinsTextPartsByOneLineFeed) {
  write_skill("pdf", "Use pdf.");
  // The line feed between the parts ends the template's line and opens the
  // section, so both are found only when the parts are joined by it.
  const std::string first = "You are X.\n## Workspace\n- Skills: " + dir_ + "/{skill-name}/SKILL.md";
  // The parts become one plain string: text parts are joined and the image part leaves nothing in
  // the result.
  ChatMessage system{.role = "system"};
  system.content = std::vector<ContentItem>{
      MessagePart{.type = "text", .text = first},
      MessagePart{.type = "image_url", .image_url = ImageUrl{.url = "data:image/png;base64,AA"}},
      MessagePart{.type = "text", .text = ""},
      MessagePart{.type = "text", .text = skills_xml({"pdf"})},
  };
  const auto out = inject_skills_for_forwarding({system}, "pdf");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(system_of(out), first + "\n\n# Actived Skill: pdf\n\nUse pdf.");
}

TEST_F(SkillForwarding, EmptyRemainingTextStartsWithTheHeader) {
  write_skill("pdf", "Use pdf.");
  // The workspace block sits inside the section, so nothing remains.
  const std::string system =
      "# Skills\n## Workspace\n- Skills: " + dir_ + "/{skill-name}/SKILL.md\n" + skills_xml({"pdf"});
  // With nothing left of the original text, the header opens the result without leading blank
  // lines.
  EXPECT_EQ(system_of(inject_skills_for_forwarding(request(system), "pdf")), "# Actived Skill: pdf\n\nUse pdf.");
}

// A missing file, a FIFO, an oversized file and a directory named SKILL.md each log one warning
// naming the path, and the header stays without a body.
TEST_F(SkillForwarding, UnreadableFilesWarnAndKeepTheHeader) {
  ::mkfifo((dir_ + "/fifo").c_str(), 0600);
  write_skill("big", std::string(2u << 20, 'a'));
  stdfs::create_directories(dir_ + "/folder/SKILL.md");
  struct Case {
    std::string skill;
    std::string path_template;  // "" for <dir>/{skill-name}/SKILL.md
    std::string path;           // the file the template names
  };
  const Case cases[] = {
      {"missing", "", dir_ + "/missing/SKILL.md"},
      {"fifo", dir_ + "/{skill-name}", dir_ + "/fifo"},
      {"big", "", dir_ + "/big/SKILL.md"},
      {"folder", "", dir_ + "/folder/SKILL.md"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.skill);
    log::Capture capture;
    // The fifo case's template has no SKILL.md part, so the name "fifo" points straight at the
    // FIFO.
    const auto out = inject_skills_for_forwarding(request(system_text({test.skill}, test.path_template)), test.skill);
    EXPECT_EQ(system_of(out), fixed_text(test.path_template) + "\n\n# Actived Skill: " + test.skill);
    const auto logged = warnings(capture);
    ASSERT_EQ(logged.size(), 1u);
    // rfind from position 0 only checks that the message starts with this prefix; the reason after
    // it is not pinned.
    EXPECT_EQ(logged[0].rfind("Failed to load skill file '" + test.path + "': ", 0), 0u) << logged[0];
  }
}

TEST_F(SkillForwarding, TemplateFaults) {
  write_skill("pdf", "Use pdf.");
  {
    log::Capture capture;
    // An unknown named placeholder is logged and the skill skipped, while the positional "{}"
    // below raises IndexError out of the call.
    const std::string path_template = dir_ + "/{skill}/SKILL.md";
    const auto out = inject_skills_for_forwarding(request(system_text({"pdf"}, path_template)), "pdf");
    EXPECT_EQ(system_of(out), fixed_text(path_template));  // no header
    EXPECT_EQ(warnings(capture), std::vector<std::string>{"Could not format skill path template '" + path_template +
                                                          "' with skill 'pdf'"});
  }
  EXPECT_THROW(inject_skills_for_forwarding(request(system_text({"pdf"}, dir_ + "/{}/SKILL.md")), "pdf"), IndexError);
  // Without a chosen skill the template is never filled.
  EXPECT_NO_THROW(inject_skills_for_forwarding(request(system_text({"pdf"}, dir_ + "/{}/SKILL.md")), std::nullopt));
}

TEST_F(SkillForwarding, FileContents) {
  // The byte-order mark hides the front matter, so the block stays in the body with its CRLFs
  // turned into LFs.
  write_skill("bom", "\xEF\xBB\xBF---\r\nname: bom\r\n---\r\nBody");
  write_skill("bad", "Body \xFF");
  EXPECT_EQ(system_of(inject_skills_for_forwarding(request(system_text({"bom"})), "bom")),
            fixed_text() + "\n\n# Actived Skill: bom\n\n\xEF\xBB\xBF---\nname: bom\n---\nBody");
  // Unlike an unreadable file, invalid UTF-8 is raised rather than logged.
  EXPECT_THROW(inject_skills_for_forwarding(request(system_text({"bad"})), "bad"), DecodingError);
}

TEST_F(SkillForwarding, RefusesNamesThatAreNoPathComponent) {
  // A file where each refused name would lead, so a read would show.
  write_skill("x", "escaped");
  stdfs::create_directories(dir_ + "/a/b");
  std::ofstream(dir_ + "/a/b/SKILL.md") << "escaped";
  std::ofstream(dir_ + "/SKILL.md") << "escaped";
  // The nested template adds a "sub" level, so "../x" and ".." would land on <dir>/x/SKILL.md and
  // <dir>/SKILL.md.
  const std::string nested = dir_ + "/sub/{skill-name}/SKILL.md";
  stdfs::create_directories(dir_ + "/sub");
  struct Case {
    std::string name;
    std::string path_template;
    std::string logged;
  };
  const Case cases[] = {
      {"../x", nested, "'../x'"},
      {"a/b", "", "'a/b'"},
      {"..", nested, "'..'"},
      {"\x01", "", "'\\x01'"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.logged);
    log::Capture capture;
    const auto out = inject_skills_for_forwarding(request(system_text({test.name}, test.path_template)), test.name);
    EXPECT_EQ(system_of(out), fixed_text(test.path_template));
    // The logged name shows control characters escaped, so \x01 appears as the four characters
    // \x01, and no header is added.
    EXPECT_EQ(warnings(capture),
              std::vector<std::string>{"Refused skill name " + test.logged + ": it is not a single path component"});
  }
}

}  // namespace
}  // namespace tavllm::promptcraft
