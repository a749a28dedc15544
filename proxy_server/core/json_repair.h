// Lenient, schema-guided repair of the JSON that language models write.
//
// repair_json reads text that should hold one JSON object or array and
// returns strict JSON text for it, written by dump_json (", " and ": "
// separators, members in the order the text gives them, characters outside
// ASCII unescaped). Its rule: every key and every scalar that the text holds
// appears in the repaired value (as a member, an element, or at worst inside
// a string), and strict JSON comes back unchanged. What it mends:
//   - prose and code fences around the value: reading starts at the first "{"
//     or "[" (the first "{" when the schema wants an object, the first "["
//     when it wants an array, as long as there is one) and stops after that
//     value, unless the text goes on with more of it (below); the rest is
//     ignored;
//   - single-quoted strings, unquoted keys, unquoted one-line values, and
//     anything unreadable where a value belongs, kept as text ("@x");
//   - Python literals True, False, None;
//   - trailing, doubled and missing commas, missing or doubled colons, and
//     stray words before a key; a key in doubled quotes (""key""), a key
//     that lost its opening quote (key": 1), a key that lost its closing
//     quote and runs on over its colon ({"key:value} reads {"key": "value"});
//   - a member whose value was not written ({"a": }, {"a", "b"}, a key or a
//     value cut off at the end, a literal cut off as "tr"): its key is kept
//     with the empty string "" as its value. A bare word that the end of the
//     text cuts right after a member (no comma before it) is taken for
//     trailing text, unless it is a number or literal. A repeated key
//     without a value leaves the value read before it;
//   - closers: a closer with no open container of its kind is stray and
//     skipped. One that meets a container of the other kind decides by what
//     follows it: the open container's own closer shows it stray (doubled,
//     {"a": [1}]}); a key and its colon show that an object goes on (a "]"
//     inside an object is stray; a "}" inside a list closes the list only);
//     anything else ends the container of the closer's kind there, and every
//     container inside it closes with it (their closers were dropped). A
//     closer that ends the root too early does not end the reading: when a
//     comma and a value or key follow (for an object also a quoted key and
//     its colon directly, for a list an item followed by a comma or closer),
//     the root goes on with them;
//   - inside an object that stands in a list, a list, number or literal
//     where a key belongs ends the object (its "}" was dropped) and belongs
//     to the list; in an object elsewhere an object where a key belongs gives
//     its members to it ({{"a": 1}}), and a list where a key belongs is an
//     item of the previous member's list value, or else the value of the
//     empty key "" (a later one is an item of that value);
//   - comments: "//" and "#" to the end of the line, "/* */";
//   - raw control characters (line breaks, tabs) inside strings;
//   - an unescaped quote inside a string when what follows it shows that the
//     string goes on. A quote ends a value only when followed by a line
//     break, a closer, a comment ("/*", or "//" or "#" before white space,
//     unless that line's first quote of the string's kind stands before a
//     closer, a comma or the end: "say "hi" // there"} is one string), or the
//     end of the text; in a list also by a comma, a colon or the next item
//     (a quoted one, a number or literal before a comma, "]" or the end, an
//     object with its first key and colon, a list whose first item starts
//     like a value: "[sic]" and "1 apple" are text); in an object also by a
//     comma before the next key, a closer, a line break or the end, or
//     directly by the next key, and in an object inside a list by a comma
//     before the list's next item (the object's "}" was dropped; a quoted
//     item counts when a closer or a comma and no bare word follow it). The next
//     key is a quoted key and its colon, or a bare word whose colon is followed by
//     white space, a quote or a container ("C:/x", "https://x" and "3:1" are
//     text; a quoted one must be complete). A value string left open ends
//     before ", " and the next quoted key and colon, or at a line break whose
//     next line starts with one; a list left open ends before a quoted key
//     and colon, which go to the enclosing object;
//   - numbers: "1/3", "2024-01-01", "12:30" and the like are kept as text;
//     a number or literal ends before another number, literal or container
//     after white space ([null null], [1 [2]]: the comma was dropped);
//     integers keep every digit as parse_json reads them;
//   - text cut off at the end: an open string, array or object is closed; a
//     cut number keeps its digits ("1." reads 1).
// Where the rule cannot hold: a token cut by the end of the text appears cut
// or not at all; two numbers joined by a dropped comma ("[12 34]" is fine,
// "[1234]" is one number) are one number; tokens that a dropped comma leaves
// touching ("a""b", 1.5false) are read as one text; repeated keys keep one
// value.
// With a schema as guide, where the applicable schemas fix a member's type
// and the text did not give that type: the text "true"/"false" (any case)
// becomes a boolean, a numeric text a number ("integer" only when whole), a
// text holding a strict JSON object or array that container; a key that is
// not allowed ("additionalProperties": false) is renamed to a declared
// property only when exactly one property matches it ignoring case and that
// property is not present. Guidance follows local "$ref", "allOf", "if"/
// "then"/"else" (evaluated on the value) and single-branch "anyOf"/"oneOf".
// It never invents a value the text does not hold: required members that the
// text lacks stay missing, and the result is not validated.
//
// Failure (nullopt): no "{" or "[" in the text, input larger than
// kRepairMaxInputBytes, or nesting deeper than kRepairMaxDepth from the first
// opener. A schema never makes a repair fail that succeeds without it. Invalid
// UTF-8 in the text is replaced by U+FFFD first. Never throws for any text;
// time and memory are linear in the input.
//
// Thread safety: pure function; any thread, any time.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace tavllm {

inline constexpr size_t kRepairMaxInputBytes = 4u << 20;  // 4 MiB
inline constexpr int kRepairMaxDepth = kJsonMaxDepth;

// The repaired value, before writing. `schema` (optional) is only read during
// the call. nullopt on failure (see file comment).
std::optional<Json> repair_json_value(std::string_view text, const Json* schema = nullptr);

// dump_json of repair_json_value.
std::optional<std::string> repair_json(std::string_view text, const Json* schema = nullptr);

}  // namespace tavllm
