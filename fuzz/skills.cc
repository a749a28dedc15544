// The skills section of a system prompt and the routing decision of a model
// reply, on any text. Input: one byte choosing the parser, then the text.
// preprocess_system_skills fails only with ValueError on text that is not
// UTF-8, keeps a prompt without a section unchanged and returns trimmed
// entries; on short text its scans find what the patterns they replace find,
// and so does the front matter scan of skill files. try_decode_routing_response
// never throws (it is noexcept: a throw would terminate) and is deterministic.
#include <optional>
#include <string>

#include "core/errors.h"
#include "core/regex.h"
#include "core/text.h"
#include "promptcraft/routing_decision.h"
#include "promptcraft/skill_scan.h"
#include "promptcraft/skills_section.h"
#include "support/fuzz_support.h"

using namespace tavllm;

namespace {

// Texts short enough for the patterns to backtrack cheaply.
constexpr size_t kLongestCompared = 512;

bool same(const std::optional<re::Match>& expected, const std::optional<promptcraft::TaggedRegion>& got,
          bool has_group) {
  if (!expected || !got) return !expected && !got;
  return got->begin == expected->start() && got->end == expected->end() &&
         got->payload == (has_group ? expected->group(1) : expected->group(0));
}

void compare_with_patterns(std::string_view text) {
  static const re::StaticRegex kWorkspace(R"(## Workspace.*?- Skills:\s*(.*?)\n)", re::kDotAll);
  static const re::StaticRegex kSection(R"((^|\n)# Skills\b.*?<skills>.*?</skills>)", re::kDotAll);
  static const re::StaticRegex kFrontMatter(R"(^\s*-{3,}\s*\r?\n.*?\r?\n\s*-{3,}\s*(?:\r?\n)?)", re::kDotAll);
  FUZZ_CHECK(same(kWorkspace->search(text), promptcraft::find_workspace_skills_item(text), true), text);
  FUZZ_CHECK(same(kSection->search(text), promptcraft::find_skills_section(text), false), text);
  const auto front_matter = kFrontMatter->match(text);
  const auto end = promptcraft::front_matter_end(text);
  FUZZ_CHECK(front_matter ? end == front_matter->end() : !end, text);
}

void check_skills(std::string_view text) {
  promptcraft::PreprocessedSkills skills;
  try {
    skills = promptcraft::preprocess_system_skills(text);
  } catch (const ValueError&) {
    FUZZ_CHECK(!text::is_valid_utf8(text), text);
    return;
  } catch (const Error& e) {
    fuzz::fail(std::string("preprocess_system_skills threw ") + e.kind(), e.what());
  } catch (...) {
    fuzz::fail_on_foreign_exception();
  }
  FUZZ_CHECK(text::is_valid_utf8(skills.processed_text), text);
  FUZZ_CHECK(skills.processed_text.size() <= text.size(), text);
  if (skills.skills.empty() && text.find("<skills>") == std::string_view::npos) {
    FUZZ_CHECK(skills.processed_text == text, text);
  }
  FUZZ_CHECK(text::trim(skills.path_template) == skills.path_template, skills.path_template);
  FUZZ_CHECK(skills.path_template.find("{skill-name}") == std::string::npos, skills.path_template);
  for (const auto& entry : skills.skills) {
    FUZZ_CHECK(text::trim(entry.skill_name) == entry.skill_name, entry.skill_name);
    FUZZ_CHECK(text::trim(entry.description) == entry.description, entry.description);
  }
  FUZZ_CHECK(promptcraft::preprocess_system_skills(text) == skills, text);
  if (text.size() <= kLongestCompared) compare_with_patterns(text);
}

void check_routing(std::string_view text) {
  const promptcraft::RoutingDecision decision = promptcraft::try_decode_routing_response(text);
  if (decision.skill_name) FUZZ_CHECK(text::is_valid_utf8(*decision.skill_name), *decision.skill_name);
  FUZZ_CHECK(promptcraft::try_decode_routing_response(text) == decision, text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text = fuzz::as_text(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    check_skills(text);
  } else {
    check_routing(text);
  }
  return 0;
}
