#include "promptcraft/tool_scan.h"

#include <string.h>

#include <algorithm>
#include <cassert>
#include <optional>

#include "core/regex.h"
#include "core/text.h"
#include "promptcraft/tool_call_markers.h"

namespace tavllm::promptcraft {
namespace {

constexpr size_t npos = std::string_view::npos;

// Offset of the first non-white-space character at or after `pos`.
size_t skip_space(std::string_view text, size_t pos) {
  return text.size() - text::trim_start(text.substr(pos)).size();
}

// The payload text[begin, end) without its trailing white space.
std::string_view payload_of(std::string_view text, size_t begin, size_t end) {
  return text::trim_end(text.substr(begin, end - begin));
}

// The next occurrence of one tag at or after a position that never moves
// backwards. The last answer is kept while it still lies ahead, so each tag
// is searched for in every part of the text at most once, which keeps a scan
// linear however the tags interleave.
class NextTag {
 public:
  NextTag(std::string_view text, std::string_view tag) : text_(text), tag_(tag) {}

  // Byte offset of the tag, or npos.
  size_t at_or_after(size_t pos) {
    assert(pos >= last_query_);
    last_query_ = pos;
    if (!searched_ || (found_ != npos && found_ < pos)) {
      found_ = find_literal(text_, tag_, pos);
      searched_ = true;
    }
    return found_;
  }

 private:
  std::string_view text_;
  std::string_view tag_;
  size_t found_ = npos;
  size_t last_query_ = 0;
  bool searched_ = false;
};

// NextTag for a case-insensitive tag, found by the regex engine so that
// letter case follows the patterns' rules (the tag may be longer than its
// lower-case form: "k" also matches the Kelvin sign).
class NextTagIgnoringCase {
 public:
  NextTagIgnoringCase(std::string_view text, const re::Regex& tag) : text_(text), tag_(tag) {}

  // [start, end) of the tag, or nullopt.
  std::optional<std::pair<size_t, size_t>> at_or_after(size_t pos) {
    assert(pos >= last_query_);
    last_query_ = pos;
    if (!searched_ || (found_ && found_->first < pos)) {
      found_.reset();
      if (auto m = tag_.search(text_, pos)) found_.emplace(m->start(), m->end());
      searched_ = true;
    }
    return found_;
  }

 private:
  std::string_view text_;
  const re::Regex& tag_;
  std::optional<std::pair<size_t, size_t>> found_;
  size_t last_query_ = 0;
  bool searched_ = false;
};

}  // namespace

size_t find_literal(std::string_view text, std::string_view literal, size_t pos) {
  if (pos > text.size()) return npos;
  if (literal.empty()) return pos;
  const void* at = ::memmem(text.data() + pos, text.size() - pos, literal.data(), literal.size());
  return at ? static_cast<size_t>(static_cast<const char*>(at) - text.data()) : npos;
}

std::vector<TaggedRegion> scan_tool_call_blocks(std::string_view text) {
  std::vector<TaggedRegion> blocks;
  NextTag open(text, kToolCallOpen);
  NextTag close(text, kToolCallClose);
  size_t pos = 0;
  for (size_t begin = open.at_or_after(pos); begin != npos; begin = open.at_or_after(pos)) {
    const size_t payload_begin = skip_space(text, begin + kToolCallOpen.size());
    // No tag can start inside the skipped white space, so the first tag at or
    // after the payload is the first one after the opening tag.
    const size_t next_close = close.at_or_after(payload_begin);
    const size_t next_open = open.at_or_after(payload_begin);
    const size_t stop = std::min({next_close, next_open, text.size()});
    const size_t end = stop == next_close ? stop + kToolCallClose.size() : stop;
    blocks.push_back({.begin = begin, .end = end, .payload = payload_of(text, payload_begin, stop)});
    pos = end;
  }
  return blocks;
}

std::vector<TaggedRegion> scan_tool_code_turns(std::string_view text) {
  std::vector<TaggedRegion> turns;
  NextTag open(text, kToolCodeTurnOpen);
  NextTag close(text, kTurnClose);
  size_t pos = 0;
  for (size_t begin = open.at_or_after(pos); begin != npos; begin = open.at_or_after(pos)) {
    const size_t payload_begin = skip_space(text, begin + kToolCodeTurnOpen.size());
    const size_t stop = close.at_or_after(payload_begin);
    // Without a closing tag behind this turn there is none behind any later
    // one either.
    if (stop == npos) break;
    const size_t end = stop + kTurnClose.size();
    turns.push_back({.begin = begin, .end = end, .payload = payload_of(text, payload_begin, stop)});
    pos = end;
  }
  return turns;
}

std::vector<TaggedRegion> scan_thinking_blocks(std::string_view text) {
  static const re::StaticRegex kOpen("<think>", re::kIgnoreCase);
  static const re::StaticRegex kClose("</think>", re::kIgnoreCase);
  std::vector<TaggedRegion> blocks;
  NextTagIgnoringCase open(text, *kOpen);
  NextTagIgnoringCase close(text, *kClose);
  size_t pos = 0;
  for (auto tag = open.at_or_after(pos); tag; tag = open.at_or_after(pos)) {
    const size_t payload_begin = skip_space(text, tag->second);
    const auto stop = close.at_or_after(payload_begin);
    if (!stop) break;  // as for tool_code turns: no later block is closed either
    blocks.push_back({.begin = tag->first, .end = stop->second, .payload = payload_of(text, payload_begin, stop->first)});
    pos = stop->second;
  }
  return blocks;
}

}  // namespace tavllm::promptcraft
