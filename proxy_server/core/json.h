// JSON values, strict reading, the system's JSON writer, value equality and
// the text form of values.
//
// tavllm::Json keeps keys in insertion order, because key order shows in
// everything the system writes. Observable JSON text always comes from
// dump_json(), never from Json::dump(), so separators, escapes and the float
// form are the same everywhere.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavllm {

using Json = nlohmann::ordered_json;

// Maximum nesting of arrays and objects accepted by parse_json.
inline constexpr int kJsonMaxDepth = 256;

// Parses JSON text strictly: exactly one value with optional surrounding
// white space; no comments, no trailing commas, no NaN/Infinity, no byte-order
// mark. Anything but white space after the value, a NUL byte included, is
// "Extra data". A repeated key keeps its first position and takes the last
// value. Integers that do not fit 64 bits become floats (correctly rounded).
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
// hash alike (1 and 1.0, objects whatever their key order). Below a nesting
// of 64 levels a value contributes only its kind, so any depth is hashed
// without recursion trouble. For deciding uniqueness among many values in
// linear time.
std::size_t json_hash(const Json& value);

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
