#include "result_hooks/file_results.h"

#include <vector>

#include "core/json.h"
#include "core/json_members.h"
#include "core/regex.h"
#include "core/text.h"

namespace tavllm::result_hooks {
namespace {

const re::Regex& metadata_line_pattern() {
  // Greedy group: the inner text runs to the last "]" that only white space
  // follows.
  static const re::Regex pattern(R"(\s*\[(.*)\]\s*)");
  return pattern;
}

// Adds the "key: value" items of a metadata line's inner text to `metadata`.
void read_metadata_items(std::string_view inner, Json& metadata) {
  for (std::string_view piece : text::split(inner, "|")) {
    piece = text::trim(piece);
    const size_t colon = piece.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = text::trim(piece.substr(0, colon));
    if (key.empty()) continue;
    // Repeated keys are resolved by the caller once all lines are read.
    json_detail::append_member(metadata, std::string(key), Json(std::string(text::trim(piece.substr(colon + 1)))));
  }
}

// Adds one listing entry when `line` (trimmed) starts with `prefix`.
bool read_listing_entry(std::string_view line, std::string_view prefix, const char* type,
                        Json& entries) {
  if (!text::starts_with(line, prefix)) return false;
  std::string_view name = text::trim(line.substr(prefix.size()));
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  name = text::trim(name);
  if (!name.empty()) {
    Json entry = Json::object();
    entry["name"] = std::string(name);
    entry["type"] = type;
    entries.push_back(std::move(entry));
  }
  return true;
}

}  // namespace

std::string parse_read_file_to_json(std::string_view text) {
  // The metadata updates {"content": body}: members are appended as read and
  // resolved once at the end (first place, last value), so a "content" item
  // replaces the body in the first place.
  const std::vector<std::string_view> lines = text::split_lines(text);
  Json result = Json::object();
  result.get_ref<Json::object_t&>().reserve(lines.size() + 1);  // about one item per line
  json_detail::append_member(result, "content", Json());
  std::vector<std::string> body_lines;
  for (std::string_view line : lines) {
    if (auto match = metadata_line_pattern().fullmatch(line)) {
      read_metadata_items(match->group(1), result);
    } else {
      body_lines.emplace_back(line);
    }
  }
  result.get_ref<Json::object_t&>().front().second = std::string(text::trim(text::join(body_lines, "\n")));
  json_detail::resolve_repeated_keys(result);
  return dump_json(result);
}

std::string parse_read_file(std::string_view text) {
  Json entries = Json::array();
  for (std::string_view line : text::split_lines(text::trim(text))) {
    line = text::trim(line);
    if (!read_listing_entry(line, "FILE:", "file", entries)) {
      read_listing_entry(line, "DIR:", "dir", entries);
    }
  }
  return dump_json(entries);
}

}  // namespace tavllm::result_hooks
