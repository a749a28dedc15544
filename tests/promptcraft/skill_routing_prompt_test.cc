/*
 * Pins the skill-routing prompt template byte for byte and checks how build_skill_routing_prompt
 * fills it with one line per skill entry. The template is fixed by its SHA-256 digest, its byte
 * size, its text::length count and the layout of its lines, including where the marker line sits.
 * Expected filled prompts are built from the same template with text::replace_all, so a change of
 * wording only needs the digest and the counts updated.
 */
#include "promptcraft/skill_routing_prompt.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdio>
#include <string>

#include "core/text.h"

namespace tavllm::promptcraft {
namespace {

// Lowercase hex of the SHA-256 digest, two characters per byte, so the 32 digest bytes give 64
// characters.
std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string out;
  char buf[3];
  for (unsigned char b : digest) {
    // buf holds the two hex digits plus the terminating null that snprintf writes.
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

TEST(SkillRoutingPrompt, FixedTextIsExact) {
  const std::string_view prompt = skill_routing_prompt_template();
  EXPECT_EQ(sha256_hex(prompt), "c89e14e67909b8ababb8841db58eef2acba4740510098a38a02cd2b5d72f81c8");
  EXPECT_EQ(prompt.size(), 1699u);
  EXPECT_EQ(text::length(prompt), 799u);
  const auto lines = text::split(prompt, "\n");
  // ASSERT, not EXPECT: the indexed lines below would be read out of range if the count were
  // wrong.
  ASSERT_EQ(lines.size(), 42u);
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[32], kSkillListMarker);
  EXPECT_EQ(lines[41], "    ");
}

std::string with_skill_lines(std::string_view skill_lines) {
  // The marker is replaced whole, so an empty block of skill lines leaves an empty line where the
  // marker was.
  return text::replace_all(skill_routing_prompt_template(), kSkillListMarker, skill_lines);
}

TEST(SkillRoutingPrompt, FillsOneLinePerEntry) {
  struct Case {
    const char* name;
    std::vector<SkillEntry> skills;
    std::string skill_lines;
  };
  // Each entry becomes " - **name**: description", entries are joined by single line feeds with
  // none after the last, and braces or the marker inside entries are copied literally rather than
  // expanded.
  const Case cases[] = {
      {"empty list leaves an empty line", {}, ""},
      {"two entries",
       {{.skill_name = "pdf", .description = "Read PDFs"}, {.skill_name = "web", .description = "Search the web"}},
       " - **pdf**: Read PDFs\n - **web**: Search the web"},
      {"braces and the marker are inserted as they are",
       {{.skill_name = "{skill_name}", .description = "{{skill_list}} {description} {0}"}},
       " - **{skill_name}**: {{skill_list}} {description} {0}"},
      {"empty texts", {{}}, " - ****: "},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(build_skill_routing_prompt(test.skills), with_skill_lines(test.skill_lines));
  }
}

TEST(SkillRoutingPrompt, EmptyListKeepsTheLineCount) {
  const std::string prompt = build_skill_routing_prompt({});
  EXPECT_EQ(text::split(prompt, "\n").size(), 42u);
  // The marker line turns into an empty line instead of vanishing, which is why the count of 42
  // lines holds.
  EXPECT_EQ(prompt.find(kSkillListMarker), std::string::npos);
}

}  // namespace
}  // namespace tavllm::promptcraft
