// JSON values, strict reading, the system's JSON writer, value equality and
// the text form of values.
//
// tavllm::Json keeps keys in insertion order, because key order shows in
// everything the system writes. Observable JSON text always comes from
// dump_json(), never from Json::dump(), so separators, escapes and the float
// form are the same everywhere.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavllm {

using Json = nlohmann::ordered_json;

// Big integers
//
// Json stores integers in 64 bits (int64_t, or uint64_t for values above
// INT64_MAX). An integer beyond [-2^63, 2^64) read from JSON text, a client's
// ID or a model's argument, is kept as its decimal digits: a Json binary
// value of subtype kBigIntegerSubtype holding "[-]digits" (no leading zero,
// never a value that fits 64 bits). It is an integer to everything in core:
//   - dump_json, text_form and repr_form write its digits, never a float;
//   - json_equal and json_hash treat it as the number it is: equal to itself
//     and to a float holding exactly its value (2^70 == 2.0**70), never to a
//     64-bit integer (those are all smaller in magnitude);
//   - compare_json_numbers orders it exactly against every number;
//   - kind_name says "int"; json_truthy says true (it is never zero);
//   - schemas: it is of "type" "integer" and "number", compares exactly with
//     minimum/maximum/exclusive*, and multipleOf divides its digits exactly.
// It has no arithmetic: nlohmann's is_number() is false for it and
// get<double>() throws. Code that computes with a dynamic number reads
// json_number_as_double (the nearest double) after is_json_number.
// Other binary values do not come from JSON text; dump_json refuses them.
inline constexpr std::uint64_t kBigIntegerSubtype = 0x6269;  // "bi"

// The integer a decimal text "[-]digits" denotes: an int64_t or uint64_t
// value when it fits, else a big integer. Leading zeros are dropped and
// "-0" is 0. Throws ValueError for any other text.
Json json_integer(std::string_view text);

bool is_big_integer(const Json& value);

// "[-]digits" of a big integer. REQUIRES is_big_integer(value).
std::string_view big_integer_digits(const Json& value);

// A number of any kind: integer (64-bit or big) or float.
bool is_json_number(const Json& value);

// An integer of any kind (not a float, even a whole one).
bool is_json_integer(const Json& value);

// The nearest double (big integers round; a big integer beyond the double
// range gives an infinity). REQUIRES is_json_number(value).
double json_number_as_double(const Json& value);

// Exact order of two numbers of any kinds (2^64 + 1 > 2.0**64); NaN is
// unordered. REQUIRES is_json_number on both.
std::partial_ordering compare_json_numbers(const Json& a, const Json& b);

// Maximum nesting of arrays and objects accepted by parse_json.
inline constexpr int kJsonMaxDepth = 256;

// Most digits of an integer accepted by parse_json (the bound of the
// scripting language's int-from-text conversion): reading and writing
// digits stays cheap whatever the text.
inline constexpr std::size_t kJsonMaxIntegerDigits = 4300;

// Parses JSON text strictly: exactly one value with optional surrounding
// white space; no comments, no trailing commas, no NaN/Infinity, no byte-order
// mark. Anything but white space after the value, a NUL byte included, is
// "Extra data". A repeated key keeps its first position and takes the last
// value. Integers keep every digit: those that do not fit 64 bits become big
// integers (above), up to kJsonMaxIntegerDigits digits; a longer one is
// refused ("Integer of more than 4300 digits"). Numbers with a fraction or
// exponent are floats (correctly rounded; 1e-400 reads 0.0). A float beyond
// the range of a double (1e400, 1e309) is refused ("Number out of range"):
// it has no value to keep, and an infinity has no JSON text to write back.
// Nesting deeper than kJsonMaxDepth is refused (never a stack overflow).
// Time is linear in the text, also for objects with many members.
// Throws JsonDecodeError (a ValueError) with a message that names the
// position, e.g. "Extra data: line 1 column 2 (char 1)".
Json parse_json(std::string_view text);

// Like parse_json, but returns nullopt instead of throwing.
std::optional<Json> try_parse_json(std::string_view text) noexcept;

// Fields carry default initialisers so that designated initialisers naming
// only some of them compile without -Wmissing-field-initializers warnings.
struct DumpOptions {
  // Pretty-print with this many spaces per level; nullopt = one line.
  std::optional<int> indent{};
  // Separators; when unset: ", " and ": " on one line, "," and ": " when indented.
  std::optional<std::string> item_separator{};
  std::optional<std::string> key_separator{};
  // Sort object keys by code point.
  bool sort_keys = false;
  // Escape every non-ASCII character as \uXXXX (surrogate pairs beyond U+FFFF).
  bool ensure_ascii = false;
  // Also escape <, >, & and ' as \u003c, \u003e, \u0026, \u0027 (HTML-safe).
  bool html_safe = false;
};

// Writes a value as JSON text. Floats use the shortest round-trip form
// (format_float); non-finite floats are written NaN, Infinity, -Infinity.
// Strings escape only what JSON requires: ", \, and control characters as
// \n \r \t \b \f or \u00XX. Invalid UTF-8 in strings is replaced by U+FFFD.
std::string dump_json(const Json& value, const DumpOptions& options = {});

// dump_json(value) with the default options, appended to `out`: for writers
// that build many lines in one buffer.
void append_json(std::string& out, const Json& value);

// A text as dump_json writes it (quoted, default options), appended to `out`.
void append_json_string(std::string& out, std::string_view text);

// Shortest text that reads back as the same double, in the common form of
// scripting languages: "1.0", "0.1", "1e-05", "1e+16", "1000000000000000.0",
// "-0.0", "inf", "-inf", "nan". Exponent form when exp < -4 or exp >= 16.
std::string format_float(double value);

struct JsonEqualOptions {
  // Booleans take part as the numbers 1 and 0 (true == 1 == 1.0), nested
  // values included.
  bool bools_as_numbers = false;
};

// Value equality: objects equal regardless of key order, numbers compare by
// value across integer and float kinds (1 == 1.0), booleans never equal
// numbers (unless options.bools_as_numbers), null only equals null.
bool json_equal(const Json& a, const Json& b, const JsonEqualOptions& options = {});

// A hash consistent with json_equal (default options): values it calls equal
// hash alike (1 and 1.0, 2^70 and 2.0**70, objects whatever their key
// order). Every level and every byte counts, and the digests are keyed per
// process (core/keyed_hash.h), so values from outside cannot be chosen to
// share one; they differ between processes and never show in output. Any
// depth is hashed without recursion, in time linear in the value's size.
// For deciding uniqueness among many values in linear time.
std::size_t json_hash(const Json& value);

// A copy of `value` made without recursion, however deep it nests (Json's
// own copy recurses once per level): for values a library caller built,
// which no reader's nesting limit has bounded.
Json copy_json(const Json& value);

// How deeply `value` nests: 0 for a scalar, 1 for a list or map of
// scalars (or an empty one), one more per level below. Iterative, so any
// depth is measured; linear in the size of the value.
int json_depth(const Json& value);

// How deeply `text` nests when the stock reader of nlohmann's library
// (the one llama.cpp's chat code uses on texts it takes for JSON) reads it as
// one value, measured as json_depth measures the value it would build; nullopt
// when that reader refuses the text. Unlike parse_json that reader skips a
// leading UTF-8 byte-order mark and sets no depth limit. Builds no value; linear in the text.
std::optional<int> json_text_depth(std::string_view text);

// The text form of a value, as a scripting language prints it:
//   text_form(Json("a"))        == "a"          (text as itself)
//   repr_form(Json("a"))        == "'a'"        (quoted, chooses quotes)
//   text_form(Json{1, "a"})     == "[1, 'a']"
//   text_form(object)           == "{'k': 1}"
//   True / False / None, floats per format_float.
std::string text_form(const Json& value);
std::string repr_form(const Json& value);

// Name of a value's kind in messages: "str", "int", "float", "bool",
// "NoneType", "list", "dict".
const char* kind_name(const Json& value);

}  // namespace tavllm
