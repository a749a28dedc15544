// Linear scans for the skill conventions: the front matter of a skill file
// and the workspace item, skills section and skill blocks of a system prompt.
//
// Each scan gives exactly the match (span and captured group) of a lazy
// pattern in dot-all mode, in time linear in the text, where the pattern
// itself backtracks quadratically or worse over texts with many openings and
// no closing part, or with long runs of line feeds:
//   - front matter, matched at the start of the text only:
//     "^\s*-{3,}\s*\r?\n.*?\r?\n\s*-{3,}\s*(?:\r?\n)?";
//   - the workspace item, first match: "## Workspace.*?- Skills:\s*(.*?)\n";
//   - the skills section, first match: "(^|\n)# Skills\b.*?<skills>.*?</skills>";
//   - tag pairs: "OPEN(.*?)CLOSE" for literal tags such as "<skill>".
// White space is the system's class (core/text.h), as "\s" in core/regex.h.
//
// REQUIRES: `text` is valid UTF-8. The views in the results point into
// `text`, which must outlive them. Pure and thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "promptcraft/tool_scan.h"

namespace tavllm::promptcraft {

// Byte offset just past the front matter block at the start of `text`, or
// nullopt when the text does not start with one.
std::optional<size_t> front_matter_end(std::string_view text);

// The first workspace item; the payload is the captured path, untrimmed.
std::optional<TaggedRegion> find_workspace_skills_item(std::string_view text);

// The first skills section, from the line feed before its heading (or the
// start of the text) past its "</skills>"; the payload is the whole match.
std::optional<TaggedRegion> find_skills_section(std::string_view text);

// The first "OPEN(.*?)CLOSE" at or after `from`; the payload is the text
// between the tags. REQUIRES: `open` is not empty.
std::optional<TaggedRegion> find_tag_pair(std::string_view text, std::string_view open, std::string_view close,
                                          size_t from = 0);

// Every "OPEN(.*?)CLOSE", left to right without overlap.
std::vector<TaggedRegion> find_tag_pairs(std::string_view text, std::string_view open, std::string_view close);

}  // namespace tavllm::promptcraft
