// The message list handed back for forwarding a routed request to a cloud
// model, with the chosen skill's instructions in its system message.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/types.h"

namespace tavllm::promptcraft {

// Rebuilds `messages` for forwarding. The first message whose role is
// exactly "system" is replaced by a new system message, which goes first:
// the system text without its skills section, trimmed; then, for every listed
// skill whose name equals `skill_name` (a name listed twice is injected
// twice), the line "# Actived Skill: <name>" and the prepared text of its
// file (get_skill_content, with the file's directory); parts joined by
// "\n\n". The other messages follow in their order, unchanged. The system text
// of a parts list is its non-empty text parts joined by "\n", untrimmed.
//
// The list comes back unchanged (a copy) when it is empty, has no system
// message, its system message has no text, or the system text names no path
// template or lists no skills.
//
// Per skill, with a warning on the "promptcraft" logger and the loop going on:
//   - a name that is not a single path component (is_usable_skill_name) is
//     skipped before anything is read, without a header;
//   - a template that cannot be filled by name is skipped, without a header;
//   - a file that is missing or cannot be read (not a regular file, over
//     kMaxSkillFileBytes) keeps its header and has no body.
// Throws, failing the forwarding: IndexError for a template with a
// positional field, DecodingError for a skill file that is not valid UTF-8.
// `messages` is not changed. Thread-safe.
std::vector<ChatMessage> inject_skills_for_forwarding(const std::vector<ChatMessage>& messages,
                                                      const std::optional<std::string>& skill_name);

}  // namespace tavllm::promptcraft
