// Linear scans for the answer-letter patterns of multiple-choice scoring
// (scorer_quiz_patterns.h, patterns 1 to 8). Each gives exactly what its
// pattern gives, in one pass over the text and without the regex engine, so
// a reply of any length is read in time linear in its length and never hits
// a regex work limit:
//   - the "last_" scans: group 1 of the last match of the pattern, matches
//     found non-overlapping from left to right as finditer finds them
//     (patterns 1-5 and 8; pattern 6 in multi-line mode);
//   - lone_letter: group 1 of the pattern matched at the start (pattern 7).
// The result is the byte offset of the letter in `text` (the letter is one
// ASCII byte, A-J or a-j), or nullopt when the pattern does not match.
// White space is the system's class (core/text.h), as "\s" in core/regex.h;
// a word character (for "\b") is a letter, a character with a numeric value,
// or "_"; "(?i)" keywords also take U+017F (long s) for "s", as the regex
// engine's Unicode case folding does.
//
// REQUIRES: `text` is valid UTF-8. Pure and thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace tavllm::benchmark::quiz_scan {

// 1: "(?im)(?:correct\s+)?answer\s*(?:is|:)?\s*\*{0,2}\s*([A-Ja-j])\b\s*\*{0,2}"
std::optional<size_t> last_answer_is(std::string_view text);
// 2: "(?im)(?:final\s+)?answer\s*:\s*\*{0,2}\s*([A-Ja-j])\b\s*\*{0,2}"
std::optional<size_t> last_final_answer(std::string_view text);
// 3: "(?im)(?:option|select|choose|correct\s+option)\s*(?:is|:)?\s*\*{0,2}\s*([A-Ja-j])\b\s*\*{0,2}"
std::optional<size_t> last_option(std::string_view text);
// 4: "\\boxed\{([A-Ja-j])\}"
std::optional<size_t> last_boxed(std::string_view text);
// 5: "\*\*([A-Ja-j])\*\*"
std::optional<size_t> last_bold(std::string_view text);
// 6: "(?:^|\n)\s*([A-Ja-j])\.\s", multi-line ("^" at every line start).
std::optional<size_t> last_line_leading(std::string_view text);
// 7: "^\s*([A-Ja-j])\s*[\.\)]?\s*$", matched at the start.
std::optional<size_t> lone_letter(std::string_view text);
// 8: "\b([A-Ja-j])\b"
std::optional<size_t> last_standalone(std::string_view text);

}  // namespace tavllm::benchmark::quiz_scan
