// The skills an agent client announces in its system prompt.
//
// The client's convention has two places: a "## Workspace" block whose
// "- Skills:" item gives the path of a skill's instruction file with the
// placeholder "{skill-name}", and a section headed "# Skills" that lists the
// skills as <skill><name>..</name><description>..</description></skill>
// blocks inside a <skills>..</skills> pair.
//
// Pure functions: no state, no logging, no file access; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace tavllm::promptcraft {

// One listed skill; both texts trimmed, possibly empty. Duplicate names are
// kept as listed.
struct SkillEntry {
  std::string skill_name{};
  std::string description{};
  bool operator==(const SkillEntry&) const = default;
};

// {"skill_name": ..., "description": ...}, in that order.
void to_json(Json& j, const SkillEntry& v);

struct PreprocessedSkills {
  // The system text with the skills section cut out; when a section was cut,
  // every run of three or more line feeds in the whole text is collapsed to
  // two. Not trimmed. Unchanged when there is no section.
  std::string processed_text{};
  // The path of the "- Skills:" item, trimmed, with "{skill-name}" written
  // "{skill_name}"; "" when the text names none. The workspace block itself
  // stays in `processed_text`.
  std::string path_template{};
  // The skills of the section in order; blocks lacking a name or a
  // description are skipped. Tags are matched literally (no attributes, exact
  // case).
  std::vector<SkillEntry> skills{};
  bool operator==(const PreprocessedSkills&) const = default;
};

// Takes a system prompt apart. The template and the section are found
// independently of each other; a prompt without either is no failure (the
// part is simply empty). Time linear in the text. REQUIRES: `input` is
// valid UTF-8 (else ValueError).
PreprocessedSkills preprocess_system_skills(std::string_view input);

}  // namespace tavllm::promptcraft
