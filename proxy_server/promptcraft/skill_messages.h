// Texts of the skill forwarding: the header and the warnings, with "%s"
// filled by the named values in order.
#pragma once

namespace tavllm::promptcraft {

inline constexpr char kSkillHeader[] = "# Actived Skill: ";
// Template, skill name.
inline constexpr char kMsgSkillTemplate[] = "Could not format skill path template '%s' with skill '%s'";
// Path, the error's message.
inline constexpr char kMsgSkillFile[] = "Failed to load skill file '%s': %s";
// The skill name, quoted and escaped.
inline constexpr char kMsgSkillName[] = "Refused skill name %s: it is not a single path component";

}  // namespace tavllm::promptcraft
