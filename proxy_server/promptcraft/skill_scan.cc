#include "promptcraft/skill_scan.h"

#include "core/regex.h"
#include "core/text.h"

namespace tavllm::promptcraft {
namespace {

constexpr size_t npos = std::string_view::npos;

// Offset of the first non-white-space character at or after `pos`.
size_t skip_space(std::string_view text, size_t pos) {
  return text.size() - text::trim_start(text.substr(pos)).size();
}

// Number of hyphens from `pos` on.
size_t hyphens_at(std::string_view text, size_t pos) {
  const size_t end = text.find_first_not_of('-', pos);
  return (end == npos ? text.size() : end) - pos;
}

// The end of the front matter match whose closing line begins with the line
// break of the first "\n" at or after `from`, trying later line feeds while
// none closes the block.
//
// "\r?\n\s*-{3,}" can only match where a line break starts, and "\r\n" ends
// in a line feed, so trying each line feed covers every start. All line
// feeds of one white-space run reach the same first non-white-space
// character, so a run is judged once and the scan resumes behind it. Past
// the closing hyphens, "\s*(?:\r?\n)?" takes the whole white-space run that
// follows (a line break is white space), which always succeeds.
std::optional<size_t> closing_line_from(std::string_view text, size_t from) {
  for (size_t line_feed = text.find('\n', from); line_feed != npos;) {
    const size_t hyphens = skip_space(text, line_feed + 1);
    const size_t count = hyphens_at(text, hyphens);
    if (count >= 3) return skip_space(text, hyphens + count);
    line_feed = text.find('\n', hyphens);
  }
  return std::nullopt;
}

}  // namespace

std::optional<size_t> front_matter_end(std::string_view text) {
  // "^\s*-{3,}": no hyphen is white space, so both take their whole runs.
  const size_t opening = skip_space(text, 0);
  const size_t opening_end = opening + hyphens_at(text, opening);
  if (opening_end - opening < 3) return std::nullopt;
  // "\s*\r?\n": the white space is given back from its end until a line
  // break follows, so the last line feed of the run ends the opening line.
  const size_t run_end = skip_space(text, opening_end);
  const std::string_view run = text.substr(opening_end, run_end - opening_end);
  const size_t last_line_feed = run.rfind('\n');
  if (last_line_feed == npos) return std::nullopt;
  // ".*?" then looks for the nearest closing line after that line feed.
  if (auto end = closing_line_from(text, opening_end + last_line_feed + 1)) return end;
  // With no closing line behind it, the opening line ends at an earlier line
  // feed of the run; the closing line then starts at a later one, inside the
  // run, and its hyphens are those that follow the run.
  const size_t count = hyphens_at(text, run_end);
  if (run.find('\n') == last_line_feed || count < 3) return std::nullopt;
  return skip_space(text, run_end + count);
}

std::optional<TaggedRegion> find_workspace_skills_item(std::string_view text) {
  static constexpr std::string_view kHeading = "## Workspace";
  static constexpr std::string_view kItem = "- Skills:";
  // A later heading or item only sees fewer line feeds behind it, so when the
  // first of each fails, every later one fails too.
  const size_t heading = find_literal(text, kHeading);
  if (heading == npos) return std::nullopt;
  const size_t item = find_literal(text, kItem, heading + kHeading.size());
  if (item == npos) return std::nullopt;
  const size_t after_colon = item + kItem.size();
  const size_t path = skip_space(text, after_colon);
  if (const size_t line_feed = text.find('\n', path); line_feed != npos) {
    return TaggedRegion{.begin = heading, .end = line_feed + 1, .payload = text.substr(path, line_feed - path)};
  }
  // No line feed after the path: "\s*" gives back white space until an
  // empty path is followed by one of its own line feeds, the last one.
  const size_t last_line_feed = text.substr(after_colon, path - after_colon).rfind('\n');
  if (last_line_feed == npos) return std::nullopt;
  const size_t at = after_colon + last_line_feed;
  return TaggedRegion{.begin = heading, .end = at + 1, .payload = text.substr(at, 0)};
}

std::optional<TaggedRegion> find_skills_section(std::string_view text) {
  // The heading alone cannot backtrack: it has no repetition.
  static const re::StaticRegex kHeading(R"((^|\n)# Skills\b)");
  static constexpr std::string_view kOpen = "<skills>";
  static constexpr std::string_view kClose = "</skills>";
  // As for the workspace item, only the first heading can start a match.
  const auto heading = kHeading->search(text);
  if (!heading) return std::nullopt;
  const size_t open = find_literal(text, kOpen, heading->end());
  if (open == npos) return std::nullopt;
  const size_t close = find_literal(text, kClose, open + kOpen.size());
  if (close == npos) return std::nullopt;
  const size_t begin = heading->start();
  const size_t end = close + kClose.size();
  return TaggedRegion{.begin = begin, .end = end, .payload = text.substr(begin, end - begin)};
}

std::optional<TaggedRegion> find_tag_pair(std::string_view text, std::string_view open, std::string_view close,
                                          size_t from) {
  // Without a closing tag after the first opening one there is none after
  // any later opening tag either.
  const size_t begin = find_literal(text, open, from);
  if (begin == npos) return std::nullopt;
  const size_t inner = begin + open.size();
  const size_t stop = find_literal(text, close, inner);
  if (stop == npos) return std::nullopt;
  return TaggedRegion{.begin = begin, .end = stop + close.size(), .payload = text.substr(inner, stop - inner)};
}

std::vector<TaggedRegion> find_tag_pairs(std::string_view text, std::string_view open, std::string_view close) {
  std::vector<TaggedRegion> pairs;
  for (auto pair = find_tag_pair(text, open, close); pair; pair = find_tag_pair(text, open, close, pair->end)) {
    pairs.push_back(*pair);
  }
  return pairs;
}

}  // namespace tavllm::promptcraft
