#include "promptcraft/skills_section.h"

#include "core/regex.h"
#include "core/text.h"

namespace tavllm::promptcraft {

void to_json(Json& j, const SkillEntry& v) {
  j = Json::object();
  j["skill_name"] = v.skill_name;
  j["description"] = v.description;
}

PreprocessedSkills preprocess_system_skills(std::string_view input) {
  // "^" is the start of the whole text: no pattern here is multi-line. The
  // item's path must end in a line feed; "\s*" after the colon also skips
  // line feeds, so a path on the next line is found.
  static const re::StaticRegex kWorkspace(R"(## Workspace.*?- Skills:\s*(.*?)\n)", re::kDotAll);
  static const re::StaticRegex kSection(R"((^|\n)# Skills\b.*?<skills>.*?</skills>)", re::kDotAll);
  static const re::StaticRegex kBlankRuns(R"(\n{3,})");
  static const re::StaticRegex kSkill(R"(<skill>(.*?)</skill>)", re::kDotAll);
  static const re::StaticRegex kName(R"(<name>(.*?)</name>)", re::kDotAll);
  static const re::StaticRegex kDescription(R"(<description>(.*?)</description>)", re::kDotAll);

  PreprocessedSkills out;
  if (auto m = kWorkspace->search(input)) {
    out.path_template = text::replace_all(text::trim(m->group(1)), "{skill-name}", "{skill_name}");
  }

  auto section = kSection->search(input);
  if (!section) {
    out.processed_text = std::string(input);
    return out;
  }
  std::string rest(input.substr(0, section->start()));
  rest.append(input.substr(section->end()));
  out.processed_text = kBlankRuns->sub(rest, "\n\n");

  const std::string_view skills_xml = section->group(0);
  for (const re::Match& block : kSkill->finditer(skills_xml)) {
    const std::string_view inner = block.group(1);
    auto name = kName->search(inner);
    auto description = kDescription->search(inner);
    if (!name || !description) continue;
    out.skills.push_back({.skill_name = std::string(text::trim(name->group(1))),
                          .description = std::string(text::trim(description->group(1)))});
  }
  return out;
}

}  // namespace tavllm::promptcraft
