// Hooks for the agent client's web tools: "web_search" listings become one
// JSON object whose URLs are short links, "web_fetch" records are reduced to
// the page's text.
//
// Thread-safe. parse_web_fetch_results keeps no state; the only effect of
// parse_search_results_to_json is recording its URLs in the short-link store
// (short_links.h). No log lines. REQUIRES: `text` is valid UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavllm::result_hooks {

// A search listing as {"results": [{"title", "url", "summary"}, ...],
// "count": <number of results>, "engine": <engine>}.
//   - The first line (of the trimmed text) is the header; its engine is what
//     the pattern "via\s+(.*?)\)" captures at its leftmost match, else "".
//   - A title line is "<decimal digits of any script>." + white space +
//     title; the line directly after it is its URL line when, trimmed, it
//     begins with "http://" or "https://" (its "url" is then encode_url of
//     that line, else ""); the following non-blank lines up to the next
//     title line are its summary, trimmed one by one and joined with LF.
//   - Other lines outside a result are skipped.
std::string parse_search_results_to_json(std::string_view text);

// The page text of a fetch record: the "text" member of the JSON object
// `text` holds, unchanged (not trimmed); "" when the object has no "text";
// nullopt when "text" is null. Input that is not a JSON object, or whose
// "text" is neither text nor null, is taken as the page text itself and
// returned trimmed. Never throws for any input.
std::optional<std::string> parse_web_fetch_results(std::string_view text);

}  // namespace tavllm::result_hooks
