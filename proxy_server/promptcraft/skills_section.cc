/*
 * Splits a system prompt into three parts: its text without the skills section, the skill-file
 * path template, and the listed skills. The workspace item is searched in the whole input. The
 * section is cut out of it, and the skill blocks are read only from the section's match.
 */
#include "promptcraft/skills_section.h"

#include "core/errors.h"
#include "core/regex.h"
#include "core/text.h"
#include "promptcraft/skill_scan.h"

namespace tavllm::promptcraft {

void to_json(Json& j, const SkillEntry& v) {
  j = Json::object();
  j["skill_name"] = v.skill_name;
  j["description"] = v.description;
}

PreprocessedSkills preprocess_system_skills(std::string_view input) {
  // Checked first, so invalid text throws before any scan runs.
  if (!text::is_valid_utf8(input)) throw ValueError("system prompt text is not valid UTF-8");
  static const re::StaticRegex kBlankRuns(R"(\n{3,})");

  PreprocessedSkills out;
  if (auto item = find_workspace_skills_item(input)) {
    out.path_template = text::replace_all(text::trim(item->payload), "{skill-name}", "{skill_name}");
  }

  const auto section = find_skills_section(input);
  if (!section) {
    out.processed_text = std::string(input);
    return out;
  }
  // The match starts at the line feed before the heading, so that feed goes too: "A\n\n#
  // Skills..</skills>\n\nB" leaves "A\n" + "\n\nB" = "A\n\n\nB", which the next line collapses to
  // "A\n\nB".
  std::string rest(input.substr(0, section->begin));
  rest.append(input.substr(section->end));
  out.processed_text = kBlankRuns->sub(rest, "\n\n");

  // Blocks are read only inside the cut section's text.
  for (const TaggedRegion& block : find_tag_pairs(section->payload, "<skill>", "</skill>")) {
    const auto name = find_tag_pair(block.payload, "<name>", "</name>");
    const auto description = find_tag_pair(block.payload, "<description>", "</description>");
    if (!name || !description) continue;
    out.skills.push_back({.skill_name = std::string(text::trim(name->payload)),
                          .description = std::string(text::trim(description->payload))});
  }
  return out;
}

}  // namespace tavllm::promptcraft
