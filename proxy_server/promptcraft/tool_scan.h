// Linear scans for the tagged regions of generated text: tool-call blocks,
// tool_code turns and <think> blocks.
//
// Each scan gives exactly the matches of a lazy pattern of the form
// "OPEN\s*(.*?)\s*CLOSE" (dot-all, non-overlapping, left to right), but in
// time linear in the text, where the pattern backtracks quadratically over
// long white-space runs:
//   - tool-call blocks: "<tool_call>\s*(.*?)\s*(?:</tool_call>|
//     (?=<tool_call>)|\Z)";
//   - tool_code turns: "<start_of_turn>tool_code\s*(.*?)\s*</start_of_turn>";
//   - thinking blocks: "<think>\s*(.*?)\s*</think>", case-insensitive.
// White space is the system's class (core/text.h), as "\s" in core/regex.h.
//
// REQUIRES: `text` is valid UTF-8. The views in the results point into
// `text`, which must outlive them. Pure and thread-safe.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace tavllm::promptcraft {

struct TaggedRegion {
  size_t begin = 0;          // byte offset of the opening tag
  size_t end = 0;            // byte offset just past the region's match
  std::string_view payload;  // the captured group: content without outer white space
};

// Byte offset of the first `literal` at or after `pos`, or npos; as
// std::string_view::find, but without stopping at every occurrence of the
// literal's first character, which tag-dense text makes slow.
size_t find_literal(std::string_view text, std::string_view literal, size_t pos = 0);

// Payload from after the opening tag's white space to the first
// "</tool_call>" or "<tool_call>" or the end, white space trimmed at its end.
// A region ends past its closing tag, at the next opening tag, or at the end.
std::vector<TaggedRegion> scan_tool_call_blocks(std::string_view text);

// Only turns closed by "</start_of_turn>"; a region ends past it.
std::vector<TaggedRegion> scan_tool_code_turns(std::string_view text);

// Only closed blocks; a region ends past "</think>".
std::vector<TaggedRegion> scan_thinking_blocks(std::string_view text);

}  // namespace tavllm::promptcraft
