/*
 * Rebuilds a chat message list for forwarding, putting the chosen skill's file text into the
 * system message. inject_skills_for_forwarding finds the first system message and splits its
 * skills section off with preprocess_system_skills. It then calls inject_skill once per matching
 * listed entry, and inject_skill appends to a shared list of parts that is joined into the new
 * system text. Per-skill failures that inject_skill catches are logged and skipped so that the
 * other parts still go out.
 */
#include "promptcraft/skill_forwarding.h"

#include <initializer_list>
#include <string_view>

#include "core/errors.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "promptcraft/messages.h"
#include "promptcraft/skill_files.h"
#include "promptcraft/skill_messages.h"
#include "promptcraft/skills_section.h"

namespace tavllm::promptcraft {
namespace {

spdlog::logger& logger() { return log::get("promptcraft"); }

// `format` with each "%s" replaced by the next value. Values may hold any
// byte, NUL included, which printf-style formatting would cut.
std::string fill(std::string_view format, std::initializer_list<std::string_view> values) {
  std::string out;
  auto next = values.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    // A "%s" with no value left stays literal: fill("a %s %s", {"x"}) gives "a x %s".
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 's' && next != values.end()) {
      out += *next++;
      ++i;
    } else {
      out.push_back(format[i]);
    }
  }
  return out;
}

// The system text of a message: a text as it is; for a parts list, the
// non-empty texts of its text parts, untrimmed, joined by "\n".
std::string system_text(const Content& content) {
  if (const auto* s = std::get_if<std::string>(&content)) return *s;
  const auto* parts = std::get_if<std::vector<ContentItem>>(&content);
  // Content that is neither a text nor a parts list has no system text.
  if (parts == nullptr) return "";
  std::vector<std::string> texts;
  for (const ContentItem& item : *parts) {
    if (const auto* part = std::get_if<MessagePart>(&item)) {
      if (part->type == "text" && part->text && !part->text->empty()) texts.push_back(*part->text);
      continue;
    }
    // Items that are not MessagePart are raw JSON; only objects whose "type" equals "text" and
    // whose "text" is a non-empty string count.
    const Json& map = std::get<Json>(item);
    if (!map.is_object()) continue;
    auto type = map.find("type");
    auto text = map.find("text");
    if (type == map.end() || text == map.end() || !text->is_string() || *type != "text") continue;
    if (!text->get_ref<const std::string&>().empty()) texts.push_back(text->get<std::string>());
  }
  return text::join(texts, "\n");
}

// Appends the header and, when the file can be read, the prepared text of one
// skill to `parts`.
void inject_skill(const std::string& path_template, const std::string& name,
                  std::vector<std::string>& parts) {
  // The name is checked before it is filled into any path.
  if (!is_usable_skill_name(name)) {
    logger().warn("{}", fill(kMsgSkillName, {repr_form(Json(name))}));
    return;
  }
  std::string path;
  try {
    path = format_skill_path(path_template, name);
  } catch (const ValueError&) {
    logger().warn("{}", fill(kMsgSkillTemplate, {path_template, name}));
    return;
  }
  // The header goes in once the path is known and before reading, so an unreadable file still
  // leaves its header behind.
  parts.push_back(kSkillHeader + name);
  std::string content;
  try {
    content = read_skill_file(path);
  } catch (const NotFoundError& e) {
    logger().warn("{}", fill(kMsgSkillFile, {path, e.what()}));
    return;
  } catch (const IoError& e) {
    logger().warn("{}", fill(kMsgSkillFile, {path, e.what()}));
    return;
  }
  // A DecodingError from read_skill_file is not caught and ends the whole call.
  parts.push_back(get_skill_content(content, skill_directory(path)));
}

}  // namespace

std::vector<ChatMessage> inject_skills_for_forwarding(const std::vector<ChatMessage>& messages,
                                                      const std::optional<std::string>& skill_name) {
  size_t system_at = 0;
  while (system_at < messages.size() && messages[system_at].role != "system") ++system_at;
  // Emptiness is judged by message_text, while the skills are read from system_text.
  if (system_at == messages.size() || message_text(messages[system_at].content).empty()) {
    return messages;
  }

  const PreprocessedSkills skills = preprocess_system_skills(system_text(messages[system_at].content));
  if (skills.skills.empty() || skills.path_template.empty()) return messages;

  std::vector<std::string> parts;
  const std::string_view fixed = text::trim(skills.processed_text);
  // An empty remainder adds no part, so the header does not start with "\n\n".
  if (!fixed.empty()) parts.emplace_back(fixed);
  if (skill_name) {
    for (const SkillEntry& entry : skills.skills) {
      // Empty names never match, and each duplicate entry is injected again.
      if (entry.skill_name.empty() || entry.skill_name != *skill_name) continue;
      inject_skill(skills.path_template, entry.skill_name, parts);
    }
  }

  std::vector<ChatMessage> out;
  out.reserve(messages.size());
  // The new system message goes first even when the original one stood later.
  out.push_back(ChatMessage{.role = "system", .content = text::join(parts, "\n\n")});
  for (size_t i = 0; i < messages.size(); ++i) {
    // Skipping only `system_at` drops the original system message and keeps any later system
    // messages.
    if (i != system_at) out.push_back(messages[i]);
  }
  return out;
}

}  // namespace tavllm::promptcraft
