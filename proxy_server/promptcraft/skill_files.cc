/*
 * Checks skill names, fills the skill path template and turns a skill file into prompt text.
 * format_skill_path makes a single left-to-right pass over the template, copying plain text and
 * escaped braces and judging each replacement field as soon as its closing brace is found. Because
 * of that, the first faulty field decides which exception is thrown. get_skill_content relies on
 * front_matter_end from skill_scan to find where the body starts.
 */
#include "promptcraft/skill_files.h"

#include <algorithm>

#include "core/errors.h"
#include "core/files.h"
#include "core/text.h"
#include "promptcraft/skill_scan.h"

namespace tavllm::promptcraft {
namespace {

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// The argument name of a replacement field: what stands before its first
// attribute access, index, conversion or format spec.
std::string_view argument_name(std::string_view field) {
  // find_first_of gives npos when none of the four characters occurs, so min keeps the whole
  // field; "skill_name!r" gives "skill_name".
  return field.substr(0, std::min(field.size(), field.find_first_of(".[!:")));
}

// An empty argument name (automatic numbering) or a decimal number refers to
// a positional argument.
bool is_positional(std::string_view arg) {
  if (arg.empty()) return true;
  // Invalid UTF-8 is not positional, so such a field falls through to the unknown-placeholder
  // ValueError.
  if (!text::is_valid_utf8(arg)) return false;
  for (char32_t cp : text::to_u32(arg)) {
    if (!text::is_decimal_digit(cp)) return false;
  }
  return true;
}

}  // namespace

bool is_usable_skill_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (!text::is_valid_utf8(name)) return false;
  // The check is per code point after decoding, so a multi-byte character such as U+0085 is caught
  // as a control character.
  for (char32_t cp : text::to_u32(name)) {
    if (cp == U'/' || cp == U'\\' || is_control(cp)) return false;
  }
  return true;
}

std::string format_skill_path(std::string_view path_template, std::string_view skill_name) {
  const std::string_view t = path_template;
  std::string out;
  out.reserve(t.size() + skill_name.size());
  size_t i = 0;
  while (i < t.size()) {
    const char c = t[i];
    if (c == '}') {
      if (i + 1 < t.size() && t[i + 1] == '}') {
        out.push_back('}');
        i += 2;
        continue;
      }
      // A "}" is only valid doubled; any lone one outside a field ends the fill.
      throw ValueError("Single '}' encountered in format string");
    }
    if (c != '{') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 < t.size() && t[i + 1] == '{') {
      out.push_back('{');
      i += 2;
      continue;
    }
    // A "{" as the very last character can open no field.
    if (i + 1 == t.size()) throw ValueError("Single '{' encountered in format string");
    // The field runs to the brace that closes it; braces nest (a nested
    // pair belongs to a format spec).
    size_t depth = 1;
    size_t j = i + 1;
    for (; j < t.size(); ++j) {
      if (t[j] == '{') ++depth;
      if (t[j] == '}' && --depth == 0) break;
    }
    // The depth never returned to zero, so the field has no closing brace.
    if (j == t.size()) throw ValueError("expected '}' before end of string");
    const std::string_view field = t.substr(i + 1, j - i - 1);
    const std::string_view arg = argument_name(field);
    // Checked before the name, so "{}" and "{0}" raise IndexError rather than ValueError; an empty
    // argument is reported as index 0.
    if (is_positional(arg)) {
      throw IndexError("Replacement index " + std::string(arg.empty() ? "0" : arg) +
                       " out of range for positional args tuple");
    }
    if (arg != "skill_name") throw ValueError("Unknown placeholder '" + std::string(arg) + "'");
    // The argument is right but more follows it, such as "{skill_name:>5}" or "{skill_name.x}".
    if (field != arg) {
      throw ValueError("Unsupported replacement field '{" + std::string(field) +
                       "}': only '{skill_name}' is filled");
    }
    out += skill_name;
    i = j + 1;
  }
  return out;
}

std::string read_skill_file(const std::string& path) { return fs::read_text_file(path, kMaxSkillFileBytes); }

std::string skill_directory(std::string_view path) { return fs::normalize(fs::parent(path)); }

std::string get_skill_content(std::string_view input, std::string_view skill_dir) {
  if (!text::is_valid_utf8(input)) throw ValueError("skill file text is not valid UTF-8");
  std::string_view body = input;
  // Without a front matter block the whole input is the body.
  if (auto end = front_matter_end(input)) body = input.substr(*end);
  // Trimming comes first, so white space at the ends of `skill_dir` survives in the result.
  return text::replace_all(text::trim(body), "{{SKILL_DIR}}", skill_dir);
}

}  // namespace tavllm::promptcraft
