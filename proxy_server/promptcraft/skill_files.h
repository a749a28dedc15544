// Skill files: the instruction file (SKILL.md by the agent client's
// convention) that the skill path template names for a skill.
//
// The path template is the client's own: skill routing trusts the agent
// client's system prompt, so a template may name any path the process can
// read. What this file guards is the skill name, which comes from the same
// prompt but is filled into that path: a name is used only when it is a
// single, ordinary path component (is_usable_skill_name).
//
// Thread safety: pure functions over their arguments and the file system.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavllm::promptcraft {

// Largest skill file read, in bytes.
inline constexpr size_t kMaxSkillFileBytes = size_t{1} << 20;

// True when `name` can go into a path as one component: not empty, not "."
// or "..", valid UTF-8 without "/", "\" or control characters (U+0000 to
// U+001F, U+007F to U+009F).
bool is_usable_skill_name(std::string_view name);

// Fills a skill path template by name: every "{skill_name}" becomes
// `skill_name`, "{{" and "}}" become single braces, all other text stays.
// Throws, for the first faulty field from the left:
//   - IndexError for a positional field ("{}", "{0}", "{1.x}"), which the
//     template cannot satisfy;
//   - ValueError for any other field that cannot be filled: another key,
//     a conversion, a format spec, attribute access or indexing on
//     "skill_name", and an unmatched or lone brace.
// Does not check the name (see is_usable_skill_name).
std::string format_skill_path(std::string_view path_template, std::string_view skill_name);

// Reads a skill file whole: a regular file of at most kMaxSkillFileBytes,
// opened without blocking (a FIFO is refused, not waited on); a relative
// path is taken from the working directory. Line endings "\r\n" and lone "\r"
// become "\n"; a byte-order mark is kept. Throws NotFoundError for a missing
// file, IoError when the file cannot be opened or read, is not a regular
// file or is too large, DecodingError when its bytes are not valid UTF-8.
std::string read_skill_file(const std::string& path);

// The directory put in place of "{{SKILL_DIR}}": the parent of `path` in
// normal form ("a//b/SKILL.md" -> "a/b", "SKILL.md" -> ".", ".." kept).
std::string skill_directory(std::string_view path);

// A skill file's text ready for a system prompt: a front matter block at the
// very start ("---" line, metadata lines, closing "---" line, each of three
// or more hyphens) removed, the rest trimmed, every "{{SKILL_DIR}}" replaced
// by `skill_dir` unchanged. A byte-order mark is not white space, so front
// matter behind one is not recognised. Time linear in the text. REQUIRES:
// `input` is valid UTF-8 (else ValueError).
std::string get_skill_content(std::string_view input, std::string_view skill_dir);

}  // namespace tavllm::promptcraft
