// UTF-8 and Unicode text rules of the system.
//
// Strings are UTF-8 std::string. Lengths, cuts and previews count code
// points, never bytes. White space, trimming, case mapping and line splitting
// follow one definition each, used everywhere:
//   - white space: every character with the Unicode White_Space property,
//     plus U+001C..U+001F (not U+200B, which is not White_Space);
//   - lower/upper: full Unicode case mapping of ICU's root locale
//     ("İ" lower-cases to "i̇", "ß" upper-cases to "SS", final sigma);
//   - line breaks: LF, CR, CR LF, VT, FF, U+001C, U+001D, U+001E, U+0085,
//     U+2028, U+2029.
// All functions are pure and thread-safe. Inputs that must be valid UTF-8 say
// so; the others treat invalid bytes as U+FFFD-like single units.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tavllm::text {

// True when `s` is well-formed UTF-8 (no surrogates, no overlongs, <= U+10FFFF).
bool is_valid_utf8(std::string_view s);

// Decodes bytes as UTF-8, replacing each maximal ill-formed subpart with one
// U+FFFD (the Unicode "best practice", as Python's errors="replace").
std::string decode_utf8_replace(std::string_view bytes);

// `bytes` as valid UTF-8, repaired as decode_utf8_replace does: a view of
// `bytes` itself when it already is valid (no copy), else of the repaired
// copy placed in `storage`. The view lives as long as both.
std::string_view valid_utf8_view(std::string_view bytes, std::string& storage);

// Decodes bytes as UTF-8, dropping ill-formed bytes (errors="ignore").
std::string decode_utf8_ignore(std::string_view bytes);

// Code points of valid UTF-8 text. REQUIRES: is_valid_utf8(s) (an ill-formed
// subpart would come out as one U+FFFD).
std::u32string to_u32(std::string_view s);
// UTF-8 of code points; a surrogate or a value above U+10FFFF, which has no
// UTF-8 form, is written as U+FFFD.
std::string from_u32(std::u32string_view s);
void append_utf8(std::string& out, char32_t cp);

// The code point at byte `pos` of `s` and where the next one starts, for
// walking a long text a character at a time; a byte of an ill-formed
// sequence is one U+FFFD. REQUIRES: pos < s.size().
struct CodePointAt {
  char32_t cp;
  size_t next;
};
CodePointAt code_point_at(std::string_view s, size_t pos);

// Number of code points. Invalid bytes count one each.
size_t length(std::string_view s);

// Byte offset of the code point with index `cp_index` (or s.size() when past
// the end). Never points inside a character.
size_t byte_offset(std::string_view s, size_t cp_index);

// The first `n` code points of `s` (all of it when shorter).
std::string_view prefix(std::string_view s, size_t n);

// `s` whole when it has at most `n` code points; else its first `n` code
// points followed by " [... N more bytes cut]", N being the bytes of `s`
// after them: how a text too long to be named whole in a message is named.
// Reads and copies no more of `s` than it keeps.
std::string cut_marked(std::string_view s, size_t n);

// Code points [start, start+count) of `s`; clamps to the text.
std::string_view substr(std::string_view s, size_t start, size_t count = std::string_view::npos);

// True for the system's white-space class (see file comment).
bool is_space(char32_t cp);
// Unicode decimal digit (general category Nd).
bool is_decimal_digit(char32_t cp);
// Value of a decimal digit of any script, or -1.
int digit_value(char32_t cp);
// Unicode alphabetic / alphanumeric (as Python's str.isalpha / isalnum per char).
bool is_alpha(char32_t cp);
bool is_alnum(char32_t cp);

// Character classes of Python's str predicates, per code point:
// isdigit (Numeric_Type Decimal or Digit), isnumeric (any Numeric_Type),
// isprintable (not Cc, Cf, Cs, Co, Cn, Zl, Zp, and no space separator but
// U+0020), and the derived Uppercase / Lowercase properties and the
// titlecase letters (Lt) behind isupper, islower, istitle and swapcase.
bool is_digit(char32_t cp);
bool is_numeric(char32_t cp);
bool is_printable(char32_t cp);
bool is_upper_cased(char32_t cp);
bool is_lower_cased(char32_t cp);
bool is_title_cased(char32_t cp);
// Identifier characters (XID_Start, XID_Continue), as str.isidentifier.
bool is_identifier_start(char32_t cp);
bool is_identifier_continue(char32_t cp);

// Removes white space (see is_space) at both ends / the start / the end.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// Full Unicode case mapping (ICU root locale). Ill-formed bytes are copied
// unchanged.
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);
// Python's str.title() and str.capitalize().
std::string to_title(std::string_view s);
std::string capitalize(std::string_view s);
// Full Unicode case folding (Python's str.casefold()).
std::string casefold(std::string_view s);
// Python's str.swapcase(): upper-case characters lowered, lower-case ones
// uppered (full mappings; final sigma as lower-casing has it).
std::string swapcase(std::string_view s);

// The same mappings appended to `out` a piece at a time, for texts whose
// result a caller bounds as it grows: `grow(n)` runs before each piece of n
// bytes is added (it may throw to stop), pieces of at most a few hundred KB;
// an ASCII text is one piece of its own size. Besides the result only a
// piece is held.
enum class Casing { kLower, kUpper, kTitle, kCapitalize, kFold, kSwap };
using CaseGrowth = std::function<void(size_t)>;
void append_case_mapped(std::string& out, std::string_view s, Casing how, const CaseGrowth& grow);

// Splits at the system's line breaks, dropping them; a break at the very end
// gives no empty last line; "" gives no lines.
std::vector<std::string_view> split_lines(std::string_view s);
// The same one line at a time, for texts too long for a list of their lines:
// the line of `s` that starts at byte `pos` (REQUIRES: pos < s.size()),
// without its break, and where the next one starts (s.size() after the last).
struct PieceAt {
  std::string_view text;
  size_t next;
};
PieceAt line_at(std::string_view s, size_t pos);

// Splits at runs of white space, dropping empty pieces (Python's str.split()).
std::vector<std::string_view> split_whitespace(std::string_view s);
// The same one word at a time: the first word at or after byte `pos` ("" when
// none is left) and the offset just after it.
PieceAt word_at(std::string_view s, size_t pos);

// Splits at every occurrence of `sep` (found in time linear in `s`, see
// text_search.h), keeping empty pieces. Throws ValueError for an empty `sep`.
std::vector<std::string_view> split(std::string_view s, std::string_view sep);

bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);

// Replaces every non-overlapping occurrence of `from` with `to` (found in
// time linear in `s`). Throws ValueError for an empty `from`.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

// Joins pieces with a separator.
std::string join(const std::vector<std::string>& pieces, std::string_view sep);

}  // namespace tavllm::text
