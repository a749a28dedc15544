/*
 * Tests the JSON layer from core/json.h: shortest float text, dump_json options and escaping, the
 * strict reader parse_json/try_parse_json with its error positions, depth limit and repeated keys,
 * value equality and hashing, very deep values, text and repr forms, and integers wider than 64
 * bits. Most tests are table driven: a local Case struct pairs an input with its exact expected
 * output, and a loop under SCOPED_TRACE checks each entry so a failure names its case. The random
 * tests use fixed seeds so every run sees the same inputs. One of them compares try_parse_json
 * with nlohmann's own non-throwing reader on mutated documents.
 */
#include "core/json.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/json_members.h"

namespace tavllm {
namespace {

using ::testing::HasSubstr;

// Expected texts below were produced once with the reference scripting
// language (repr(float), json.dumps, str()) and pasted in.

TEST(FormatFloat, ShortestRoundTripInScriptingLayout) {
  // Each entry pairs a double with the exact text format_float must return for it.
  struct Case {
    double value;
    const char* text;
  };
  // The table marks where the layout switches: 1e15 stays positional ("1000000000000000.0") but
  // 1e16 becomes "1e+16", and 0.0001 stays positional while 1e-05 uses an exponent. Exponents
  // always carry a sign and at least two digits ("1e-05", "2.5e-07"). Integral values keep ".0".
  const Case cases[] = {
      {.value = 1e15, .text = "1000000000000000.0"},
      {.value = 1e16, .text = "1e+16"},
      {.value = 0.1 + 0.2, .text = "0.30000000000000004"},
      {.value = 1.0, .text = "1.0"},
      {.value = 0.0, .text = "0.0"},
      {.value = -0.0, .text = "-0.0"},
      {.value = 1e-05, .text = "1e-05"},
      {.value = 0.0001, .text = "0.0001"},
      {.value = 0.001234, .text = "0.001234"},
      {.value = 1.5e300, .text = "1.5e+300"},
      {.value = 2.5e-07, .text = "2.5e-07"},
      {.value = 123.456, .text = "123.456"},
      {.value = -2.5, .text = "-2.5"},
      {.value = 1e22, .text = "1e+22"},
      {.value = 12345678901234567.0, .text = "1.2345678901234568e+16"},
      {.value = 5e-324, .text = "5e-324"},
      {.value = 1.7976931348623157e308, .text = "1.7976931348623157e+308"},
      {.value = std::numeric_limits<double>::infinity(), .text = "inf"},
      {.value = -std::numeric_limits<double>::infinity(), .text = "-inf"},
      {.value = std::numeric_limits<double>::quiet_NaN(), .text = "nan"},
  };
  // The trace shows the expected text, which identifies the case even for nan and the infinities.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Strings are compared, so the NaN case passes even though NaN never equals itself as a
    // double.
    EXPECT_EQ(format_float(c.value), c.text);
  }
}

// dump_json writes integers and floats differently: Json(1) gives "1", while Json(1.0) gives
// "1.0". Non-finite floats are written as NaN/Infinity/-Infinity rather than refused, although
// parse_json rejects those same words.
TEST(DumpJson, NumbersKeepTheirKind) {
  struct Case {
    Json value;
    const char* text;
  };
  // In the last entry "2.50" becomes 2.5, "1E2" becomes the float 100.0 because it has an
  // exponent, "-0" becomes integer 0 with no sign, and "1e-400" underflows to 0.0.
  const Case cases[] = {
      {.value = Json(1), .text = "1"},
      {.value = Json(1.0), .text = "1.0"},
      {.value = Json(std::numeric_limits<std::int64_t>::min()), .text = "-9223372036854775808"},
      {.value = Json(std::numeric_limits<std::uint64_t>::max()), .text = "18446744073709551615"},
      {.value = Json(std::numeric_limits<double>::quiet_NaN()), .text = "NaN"},
      {.value = Json(std::numeric_limits<double>::infinity()), .text = "Infinity"},
      {.value = Json(-std::numeric_limits<double>::infinity()), .text = "-Infinity"},
      // Beyond 64 bits the reader keeps the digits.
      {.value = parse_json("123456789012345678901234567890"), .text = "123456789012345678901234567890"},
      {.value = parse_json("-18446744073709551616"), .text = "-18446744073709551616"},
      {.value = parse_json("[2.50, 1E2, -0, 1e-400]"), .text = "[2.5, 100.0, 0, 0.0]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(dump_json(c.value), c.text);
  }
}

// The default separators are ", " and ": ", and members keep insertion order. With an indent, each
// item goes on its own line and the item separator loses its trailing space.
TEST(DumpJson, SeparatorsIndentAndSorting) {
  // The value holds nested containers, empty {} and [], a surrogate-pair escape and keys out of
  // order, so that sort_keys and ensure_ascii both change the output.
  const Json value = parse_json(
      R"({"b": [1, 2.5, {"c": null}], "a": {}, "e": [], "d": "x\u00e9\ud83d\ude00", "f": true})");
  struct Case {
    const char* name;
    DumpOptions options;
    const char* text;
  };
  // indent 0 still breaks lines but adds no spaces. Empty containers are written as "{}" and "[]"
  // even when indented.
  const Case cases[] = {
      {.name = "default",
       .options = {},
       .text = R"({"b": [1, 2.5, {"c": null}], "a": {}, "e": [], "d": "xé😀", "f": true})"},
      {.name = "compact",
       .options = {.item_separator = ",", .key_separator = ":"},
       .text = R"({"b":[1,2.5,{"c":null}],"a":{},"e":[],"d":"xé😀","f":true})"},
      {.name = "indent",
       .options = {.indent = 2, .ensure_ascii = true},
       .text = "{\n  \"b\": [\n    1,\n    2.5,\n    {\n      \"c\": null\n    }\n  ],\n"
               "  \"a\": {},\n  \"e\": [],\n  \"d\": \"x\\u00e9\\ud83d\\ude00\",\n  \"f\": true\n}"},
      {.name = "indent sorted",
       .options = {.indent = 2, .sort_keys = true},
       .text = "{\n  \"a\": {},\n  \"b\": [\n    1,\n    2.5,\n    {\n      \"c\": null\n    }\n"
               "  ],\n  \"d\": \"xé😀\",\n  \"e\": [],\n  \"f\": true\n}"},
      {.name = "indent zero",
       .options = {.indent = 0, .ensure_ascii = true},
       .text = "{\n\"b\": [\n1,\n2.5,\n{\n\"c\": null\n}\n],\n\"a\": {},\n\"e\": [],\n"
               "\"d\": \"x\\u00e9\\ud83d\\ude00\",\n\"f\": true\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dump_json(value, c.options), c.text);
  }
  // An empty array inside an indented array gets its own indented line, but nothing is placed
  // between its brackets.
  EXPECT_EQ(dump_json(Json::array({Json::array()}), {.indent = 2}), "[\n  []\n]");
  EXPECT_EQ(dump_json(Json::object(), {.indent = 2}), "{}");
  // Sorting is by code point, not by insertion or locale.
  EXPECT_EQ(dump_json(parse_json(R"({"é": 1, "z": 2, "Z": 3, "": 4})"), {.sort_keys = true}),
            R"({"": 4, "Z": 3, "z": 2, "é": 1})");
}

// The text holds every short escape, a NUL, the control 0x1f, DEL, the four HTML-sensitive
// characters, non-ASCII characters and U+2028.
TEST(DumpJson, StringEscapes) {
  // The NUL is added through std::string(1, '\0') because inside a literal it would end the C
  // string.
  const std::string text = "q\"b\\n\nr\rt\tb\bf\f" + std::string(1, '\0') +
                           "\x1f\x7f<>&'é😀\u2028";
  struct Case {
    const char* name;
    DumpOptions options;
    const char* text;
  };
  const Case cases[] = {
      {.name = "as is",
       .options = {},
       .text = "\"q\\\"b\\\\n\\nr\\rt\\tb\\bf\\f\\u0000\\u001f\x7f<>&'é😀\u2028\""},
      {.name = "ascii only",
       .options = {.ensure_ascii = true},
       .text = "\"q\\\"b\\\\n\\nr\\rt\\tb\\bf\\f\\u0000\\u001f\\u007f<>&'"
               "\\u00e9\\ud83d\\ude00\\u2028\""},
      {.name = "html safe",
       .options = {.html_safe = true},
       .text = "\"q\\\"b\\\\n\\nr\\rt\\tb\\bf\\f\\u0000\\u001f\x7f"
               "\\u003c\\u003e\\u0026\\u0027é😀\u2028\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dump_json(Json(text), c.options), c.text);
  }
  // Keys take the same escapes; HTML-safe output escapes the whole document.
  EXPECT_EQ(dump_json(Json{{"<k>", "a&b"}}, {.html_safe = true}),
            R"({"\u003ck\u003e": "a\u0026b"})");
  EXPECT_EQ(dump_json(Json{1, 2}, {.item_separator = "&", .html_safe = true}), R"([1\u00262])");
}

// Runs of printable ASCII are copied eight bytes at a time: a byte that
// needs care is escaped wherever it stands in such a run, and appending
// writes what dump_json writes.
TEST(DumpJson, EveryByteThatNeedsCareIsSeenInLongRuns) {
  // These are the bytes the copy loop must stop for: NUL, a control byte, quote, backslash, DEL, a
  // two-byte UTF-8 sequence, an invalid byte and '<'.
  const std::string specials[] = {std::string(1, '\0'), "\x1f", "\"", "\\", "\x7f", "\xc3\xa9", "\xff", "<"};
  for (const std::string& special : specials) {
    // With 21 bytes and positions 0 to 20, the special byte lands at every offset of both full
    // eight-byte chunks and in the five-byte tail.
    for (size_t at = 0; at <= 20; ++at) {
      std::string text(21, 'a');
      text.replace(at, 1, special);
      // The first byte is printed as a number because raw control bytes make the trace unreadable.
      SCOPED_TRACE(::testing::Message() << "byte " << int(static_cast<unsigned char>(special[0])) << " at " << at);
      const std::string written = dump_json(Json(text));
      // An invalid byte cannot survive a round trip because the writer replaces it. For that case
      // the test checks only that the replacement bytes appear.
      if (special != "\xff") {
        EXPECT_EQ(parse_json(written), Json(text));
      } else {
        EXPECT_NE(written.find("\xef\xbf\xbd"), std::string::npos) << written;  // U+FFFD
      }
      // append_json_string must leave the prefix "x" alone and append exactly what dump_json
      // writes with default options.
      std::string appended = "x";
      append_json_string(appended, text);
      EXPECT_EQ(appended, "x" + written);
      // With ensure_ascii and html_safe together, no '<', no DEL and no raw lead byte 0xc3 may
      // remain anywhere in the output.
      EXPECT_EQ(dump_json(Json(text), {.ensure_ascii = true, .html_safe = true}).find_first_of("<\x7f\xc3"),
                std::string::npos);
    }
  }
  // append_json does the same for a whole value, appending after existing text.
  std::string appended = "[";
  append_json(appended, parse_json(R"({"a": [1, 2.5, "x\ny"], "b": null})"));
  EXPECT_EQ(appended, R"([{"a": [1, 2.5, "x\ny"], "b": null})");
}

// Each expected text shows how many U+FFFD characters an ill-formed sequence becomes. The
// three-byte encoded surrogate gives three and the overlong pair gives two, one per byte. The
// truncated two-byte run gives one. The cut four-byte run gives one, and the 'x' after it is kept.
TEST(DumpJson, InvalidUtf8BecomesReplacementCharacter) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* text;
    const char* ascii;
  };
  const Case cases[] = {
      {.name = "stray byte", .bytes = "a\xff" "b", .text = "\"a\xEF\xBF\xBD" "b\"",
       .ascii = R"("a\ufffdb")"},
      {.name = "truncated sequence", .bytes = "\xe2\x82", .text = "\"\xEF\xBF\xBD\"",
       .ascii = R"("\ufffd")"},
      {.name = "encoded surrogate", .bytes = "\xed\xa0\x80",
       .text = "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"", .ascii = R"("\ufffd\ufffd\ufffd")"},
      {.name = "overlong", .bytes = "\xc0\xaf", .text = "\"\xEF\xBF\xBD\xEF\xBF\xBD\"",
       .ascii = R"("\ufffd\ufffd")"},
      {.name = "cut before ascii", .bytes = "\xf0\x9f\x98" "x", .text = "\"\xEF\xBF\xBDx\"",
       .ascii = R"("\ufffdx")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dump_json(Json(c.bytes)), c.text);
    EXPECT_EQ(dump_json(Json(c.bytes), {.ensure_ascii = true}), c.ascii);
  }
}

// parse_json accepts whitespace around a single value, including the trailing newline.
TEST(ParseJson, ReadsValuesStrictly) {
  const Json v = parse_json(" {\"a\": [true, false, null, -1, 18446744073709551615, 0.5, \"\\ud83d\\ude00\"]}\n");
  EXPECT_EQ(dump_json(v), R"({"a": [true, false, null, -1, 18446744073709551615, 0.5, "😀"]})");
  // The uint64 maximum is read as an unsigned integer, not as a float.
  EXPECT_TRUE(v["a"][4].is_number_unsigned());

  using namespace std::string_view_literals;
  // The list covers trailing commas, unquoted keys, NaN/Infinity, leading zeros, bare "1.",
  // comments, single quotes, bad escapes, lone surrogates, ill-formed UTF-8, truncation, and
  // numbers outside the double range. The sv literals keep an embedded NUL and what follows it; as
  // plain C strings, "1\0" would read as the valid text "1".
  const std::string_view malformed[] = {
      "",        "  ",     "[1,]",         "{\"a\":1,}", "{a:1}",       "[1 2]",
      "1 2",     "NaN",    "Infinity",     "01",         "1.",          "'x'",
      "[1]//",   "/*c*/1", "\"a\x01\"",    "\"\\x\"",    "\"\\ud800\"", "\"\xff\"",
      "\"\xed\xa0\x80\"",  "\"\xc0\xaf\"", "[1",         "tru",         "\"abc",
      "1e400",   "[-1e999]",   "\"\\udc00\"", "{\"\\udfff\": 1}", "[\"\xf4\x90\x80\x80\"]",
      "1\0"sv,  "[1]\0garbage"sv, "{\"a\":1}\0{\"b\":2}"sv, "true\0"sv, "[1\0]"sv, "\"a\0\""sv,
  };
  for (const std::string_view text : malformed) {
    SCOPED_TRACE(std::string(text));
    // Both entry points must refuse each text: parse_json by throwing JsonDecodeError,
    // try_parse_json by returning an empty optional.
    EXPECT_THROW(parse_json(text), JsonDecodeError);
    EXPECT_FALSE(try_parse_json(text).has_value());
  }
  EXPECT_EQ(try_parse_json("[1]").value(), Json::array({1}));
}

TEST(ParseJson, ExtraDataAfterTheValue) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view text;
    const char* message;
  };
  // A NUL after the value counts as extra data at its own position, not as the end of input.
  const Case cases[] = {
      {.text = "1\0"sv, .message = "Extra data: line 1 column 2 (char 1)"},
      {.text = "{\"a\":1} \0{\"b\":2}"sv, .message = "Extra data: line 1 column 9 (char 8)"},
      {.text = "[1]\n x", .message = "Extra data: line 2 column 2 (char 5)"},
      {.text = "1 2", .message = "Extra data: line 1 column 3 (char 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      parse_json(c.text);
      // ADD_FAILURE is non-fatal, so the remaining cases still run when one does not throw.
      ADD_FAILURE() << "no error";
    } catch (const JsonDecodeError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // Malformed JSON is an invalid value to handlers of ValueError.
  EXPECT_THROW(parse_json("{"), ValueError);
  // kind() gives the error's class name as a string.
  EXPECT_STREQ(JsonDecodeError("x").kind(), "JsonDecodeError");
}

// The reader keeps nlohmann's number kinds and the correctly rounded value.
TEST(ParseJson, NumbersKeepKindAndValue) {
  // Non-negative integers are read as unsigned, negative ones as signed, and "-0" stays an
  // integer.
  EXPECT_TRUE(parse_json("7").is_number_unsigned());
  EXPECT_TRUE(parse_json("-7").is_number_integer());
  EXPECT_TRUE(parse_json("-0").is_number_integer());
  EXPECT_TRUE(parse_json("[-9223372036854775808]")[0].is_number_integer());
  // One below the int64 minimum no longer fits 64 bits and is kept as a big integer with all its
  // digits.
  EXPECT_EQ(big_integer_digits(parse_json("-9223372036854775809")), "-9223372036854775809");
  EXPECT_TRUE(std::signbit(parse_json("-0.0").get<double>()));
  // A 21-digit mantissa with an exponent is read as a float, correctly rounded to
  // 1.8446744073709552e20.
  EXPECT_EQ(parse_json("184467440737095516159e0").get<double>(), 1.8446744073709552e20);
  // Underflow keeps the sign, giving -0.0.
  EXPECT_TRUE(std::signbit(parse_json("-1e-400").get<double>()));
  // A zero mantissa gives 0.0 whatever the exponent, while "10e308" exceeds the double range and
  // is refused.
  EXPECT_EQ(parse_json("0.000e99999").get<double>(), 0.0);
  EXPECT_THROW(parse_json("10e308"), JsonDecodeError);
  // A fixed seed keeps the random doubles the same on every run.
  std::mt19937_64 rng(20261214);
  for (int i = 0; i < 20000; ++i) {
    double d;
    const std::uint64_t bits = rng();
    std::memcpy(&d, &bits, sizeof d);
    // Random bit patterns include infinities and NaNs, which JSON cannot express, so those are
    // skipped.
    if (!std::isfinite(d)) continue;
    // Shortest form, and a 17-digit form whose last digit is off.
    char buf[64];
    // to_chars with no format gives the shortest text that reads back to d.
    const auto r = std::to_chars(buf, buf + sizeof buf, d);
    const std::string shortest(buf, r.ptr);
    SCOPED_TRACE(shortest);
    // json_number_as_double is used because a shortest form with no point or exponent may be read
    // as an integer or a big integer rather than a float.
    EXPECT_EQ(json_number_as_double(parse_json(shortest)), d);  // "1e+20" may be written "100000000000000000000"
    // %.16e writes 17 significant digits in exponent form, which the reader must round the same
    // way as std::from_chars.
    const int n = std::snprintf(buf, sizeof buf, "%.16e", d);
    std::string long_form(buf, static_cast<std::size_t>(n));
    double expected = 0;
    // from_chars is correctly rounded, so its result is the value the reader must match.
    std::from_chars(long_form.data(), long_form.data() + long_form.size(), expected);
    EXPECT_EQ(parse_json(long_form).get<double>(), expected);
  }
}

// Strings are checked as strict UTF-8 wherever they sit in a long text: raw
// ill-formed bytes and a lone surrogate escape are refused, a surrogate pair
// and an escaped backslash before "udc00" are not.
TEST(ParseJson, StrictUtf8AtEveryPositionOfALongText) {
  // Each piece is paired with whether a string containing it must parse.
  struct Case {
    const char* piece;
    bool ok;
  };
  const Case cases[] = {
      {.piece = "\\udc00", .ok = false},
      {.piece = "\\uDFFF", .ok = false},
      {.piece = "\\ud800", .ok = false},
      {.piece = "\\ud83d\\ude00", .ok = true},
      {.piece = "\\\\udc00", .ok = true},
      {.piece = "\\u00e9\\u4e2d", .ok = true},
      {.piece = "\xed\xb0\x80", .ok = false},
      {.piece = "\xc3", .ok = false},
      {.piece = "\xf0\x9f\x98\x80\xe4\xb8\xad", .ok = true},
  };
  // Each piece after every prefix length up to two vector widths, in a value
  // and in a key, after many escaped quotes and non-ASCII strings.
  std::string filler = "[";
  // The filler's fifty strings each contain escaped quotes and multi-byte text, so the string
  // under test starts deep in a long document. The filler has no closing bracket; the value
  // completes it.
  for (int i = 0; i < 50; ++i) filler += "\"\\\"q\\\" caf\xc3\xa9 \xe4\xb8\xad\", ";
  for (const auto& c : cases) {
    // Padding of 0 to 39 bytes moves the piece through 40 starting offsets within the string.
    for (int pad = 0; pad < 40; ++pad) {
      const std::string prefix(static_cast<std::size_t>(pad), 'x');
      const std::string value = filler + "\"" + prefix + c.piece + "\"]";
      // The same piece inside a key must be judged the same way as inside a value.
      const std::string key = "{\"" + prefix + c.piece + "\": 1}";
      SCOPED_TRACE(value);
      EXPECT_EQ(try_parse_json(value).has_value(), c.ok);
      EXPECT_EQ(try_parse_json(key).has_value(), c.ok);
    }
  }
  // The escaped backslash decodes to one backslash followed by the literal text.
  EXPECT_EQ(parse_json("\"\\\\udc00\"").get<std::string>(), "\\udc00");
}

TEST(ParseJson, ErrorNamesThePosition) {
  try {
    parse_json("[1,\n  x]");
    FAIL() << "no error";
  } catch (const JsonDecodeError& e) {
    EXPECT_THAT(e.what(), HasSubstr("line 2 column 3 (char 6)"));
  }
  // Positions count characters, not bytes.
  try {
    // é takes two bytes but counts as one character, so the x is char 6 (byte 7) at column 7.
    parse_json("[\"é\", x]");
    FAIL() << "no error";
  } catch (const JsonDecodeError& e) {
    EXPECT_THAT(e.what(), HasSubstr("line 1 column 7 (char 6)"));
  }
}

TEST(ParseJson, RefusesByteOrderMark) {
  // The inner catch checks the message and rethrows, so EXPECT_THROW still sees the exception.
  EXPECT_THROW(
      {
        try {
          parse_json("\xEF\xBB\xBF{}");
        } catch (const JsonDecodeError& e) {
          // A byte-order mark at the start is refused with its own message, at char 0.
          EXPECT_STREQ(e.what(), "Unexpected UTF-8 BOM: line 1 column 1 (char 0)");
          throw;
        }
      },
      JsonDecodeError);
  EXPECT_FALSE(try_parse_json("\xEF\xBB\xBF[]").has_value());
  // Inside a string it is an ordinary character.
  EXPECT_EQ(parse_json("\"\xEF\xBB\xBF\"").get<std::string>(), "\xEF\xBB\xBF");
}

TEST(ParseJson, DepthLimit) {
  // Builds depth copies of open, then "1", then depth copies of close.
  auto nested = [](int depth, const char* open, const char* close) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    s += "1";
    for (int i = 0; i < depth; ++i) s += close;
    return s;
  };
  // Exactly kJsonMaxDepth levels are accepted, and one more is refused.
  EXPECT_NO_THROW(parse_json(nested(kJsonMaxDepth, "[", "]")));
  // Each "{\"k\": [" adds two levels, so kJsonMaxDepth / 2 repeats reach the limit exactly, and
  // wrapping them in one more '[' exceeds it.
  EXPECT_NO_THROW(parse_json(nested(kJsonMaxDepth / 2, "{\"k\": [", "]}")));
  EXPECT_THROW(parse_json(nested(kJsonMaxDepth + 1, "[", "]")), JsonDecodeError);
  EXPECT_THROW(parse_json("[" + nested(kJsonMaxDepth / 2, "{\"k\": [", "]}") + "]"),
               JsonDecodeError);
  EXPECT_FALSE(try_parse_json(nested(kJsonMaxDepth + 1, "[", "]")).has_value());
  // Far deeper than any stack allows: refused, not a crash. Brackets inside
  // strings do not count.
  EXPECT_THROW(parse_json(std::string(1'000'000, '[')), JsonDecodeError);
  try {
    // The outer '[' is one level; the string "[[[[" adds none. The error is therefore reported at
    // the brace that first goes past the limit.
    parse_json("[\"[[[[\", " + nested(kJsonMaxDepth, "{\"a\":", "}") + "]");
    FAIL() << "no error";
  } catch (const JsonDecodeError& e) {
    EXPECT_THAT(e.what(), HasSubstr("Nesting deeper than 256 levels"));
    // 1 (outer '[') + 8 ('"[[[[", ') + 255 * 5 ('{"a":') = char 1284.
    EXPECT_THAT(e.what(), HasSubstr("(char 1284)"));
  }
}

// A repeated key stays where it first appeared but takes its last value: "a" stays first with
// {"x": [3]}, and "b" stays second with null.
TEST(ParseJson, RepeatedKeyKeepsFirstPositionAndLastValue) {
  const Json v = parse_json(R"({"a": 1, "b": 2, "a": {"x": [3]}, "c": 4, "b": null})");
  EXPECT_EQ(dump_json(v), R"({"a": {"x": [3]}, "b": null, "c": 4})");
  // Large objects resolve repeats the same way; a malformed text (read by the
  // explaining reader) too, up to its error.
  std::string big = "{";
  // Forty members cycle over the keys k0 to k12 with value i. k0 is written at i = 0, 13, 26 and
  // 39, so it ends at 39. Every other key k is written at k, k+13 and k+26, so it ends at k+26, as
  // the expected loop builds.
  for (int i = 0; i < 40; ++i) big += "\"k" + std::to_string(i % 13) + "\": " + std::to_string(i) + ", ";
  big += "\"z\": {\"k\": 1, \"k\": 2}}";
  std::string expected = "{";
  for (int k = 0; k < 13; ++k) expected += "\"k" + std::to_string(k) + "\": " + std::to_string(k + (k == 0 ? 39 : 26)) + ", ";
  expected += "\"z\": {\"k\": 2}}";
  EXPECT_EQ(dump_json(parse_json(big)), expected);
}

// The fast reader and nlohmann's strict reader agree on what is JSON and on
// the value read (numbers keep their kind), on mutated documents.
// The value with every big integer replaced by its nearest double, as the
// reference reader stores it.
Json with_big_integers_as_floats(const Json& v) {
  // Big integers become their nearest double, so their dump matches nlohmann's float output.
  if (is_big_integer(v)) return json_number_as_double(v);
  if (!v.is_structured()) return v;
  Json out = v;
  // Iterating an object visits its values, so keys are left unchanged and only nested values are
  // rewritten.
  for (auto it = out.begin(); it != out.end(); ++it) *it = with_big_integers_as_floats(*it);
  return out;
}

TEST(ParseJson, AgreesWithTheStrictReferenceReader) {
  const std::string seeds[] = {
      R"({"a": [1, -2, 3.5e-3, 18446744073709551615, -9223372036854775808, 1e308, 0.1], "b": {"c": null}})",
      R"(["\u00e9\ud83d\ude00\n\t\"\\\/", "café ☕", "", {"": true, "k": false}])",
      "  [\n\t{\"x\" : 12345678901234567890123, \"y\": -0.0E+2}\r\n]  ",
  };
  // The alphabet holds structural characters, escape and literal letters, digits, exponent and
  // sign characters, whitespace, and raw high bytes.
  const char alphabet[] = "{}[]\",:\\u0123456789abcdefEe.-+ \ntrfnulsx\xc3\xa9\xed\xa0\x80\xff";
  std::mt19937 rng(20261216);
  size_t accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    // The rounds rotate through the three seeds.
    std::string s = seeds[round % 3];
    // Each round makes one to three edits, each an erase, an insert or a replacement at a random
    // position.
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int k = 0; k < edits && !s.empty(); ++k) {
      const size_t at = rng() % s.size();
      switch (rng() % 3) {
        case 0: s.erase(at, 1); break;
        // sizeof(alphabet) - 1 leaves out the terminating NUL.
        case 1: s.insert(at, 1, alphabet[rng() % (sizeof(alphabet) - 1)]); break;
        default: s[at] = alphabet[rng() % (sizeof(alphabet) - 1)]; break;
      }
    }
    SCOPED_TRACE(s);
    // With allow_exceptions false, nlohmann returns a discarded value instead of throwing on bad
    // input.
    const Json reference = Json::parse(s, nullptr, /*allow_exceptions=*/false);
    const std::optional<Json> ours = try_parse_json(s);
    // Both readers must agree on acceptance, and ASSERT stops at the first text where they differ.
    ASSERT_EQ(ours.has_value(), !reference.is_discarded());
    if (ours) {
      ++accepted;
      // Comparing nlohmann dumps checks both value and number kind, since 1 and 1.0 dump
      // differently.
      ASSERT_EQ(with_big_integers_as_floats(*ours).dump(), reference.dump());
    }
  }
  // Requiring over 1000 accepted texts makes sure the value comparison is actually exercised, not
  // just the rejection path.
  EXPECT_GT(accepted, 1000u);
}

// json_equal compares numbers by exact value across kinds, objects regardless of member order and
// arrays in order. A bool, null or string never equals a number.
TEST(JsonEqual, ValueSemantics) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // Exactness matters here: 2**53 + 1 differs from 9007199254740992.0 even though both round to
  // the same double, and the uint64 maximum differs from 1.8446744073709552e19, which is 2**64.
  const Case cases[] = {
      {.a = R"({"a": 1, "b": [1, 2]})", .b = R"({"b": [1, 2], "a": 1})", .equal = true},
      {.a = "[1, 2]", .b = "[2, 1]", .equal = false},
      {.a = "1", .b = "1.0", .equal = true},
      {.a = "-0", .b = "-0.0", .equal = true},
      {.a = "1", .b = "true", .equal = false},
      {.a = "0", .b = "false", .equal = false},
      {.a = "0", .b = "null", .equal = false},
      {.a = "\"1\"", .b = "1", .equal = false},
      {.a = "1.5", .b = "1", .equal = false},
      {.a = "-1", .b = "18446744073709551615", .equal = false},
      {.a = "18446744073709551615", .b = "1.8446744073709552e19", .equal = false},
      {.a = "9223372036854775807", .b = "9223372036854775807", .equal = true},
      {.a = "9007199254740993", .b = "9007199254740992.0", .equal = false},  // 2**53 + 1
      {.a = "9007199254740992", .b = "9007199254740992.0", .equal = true},
      {.a = "-9223372036854775808", .b = "-9223372036854775808.0", .equal = true},
      {.a = R"({"a": {"b": [1, {"c": 2}]}})", .b = R"({"a": {"b": [1.0, {"c": 2.0}]}})",
       .equal = true},
      {.a = R"({"a": {"b": [1, {"c": 2}]}})", .b = R"({"a": {"b": [1, {"c": true}]}})",
       .equal = false},
      {.a = R"({"a": 1})", .b = R"({"b": 1})", .equal = false},
      {.a = R"({"a": 1})", .b = R"({"a": 1, "b": 1})", .equal = false},
      {.a = "[]", .b = "{}", .equal = false},
      // Big integers: equal to themselves and to a float holding exactly their value.
      {.a = "123456789012345678901234567890", .b = "123456789012345678901234567890", .equal = true},
      {.a = "123456789012345678901234567890", .b = "123456789012345678901234567891", .equal = false},
      {.a = "123456789012345678901234567890", .b = "-123456789012345678901234567890", .equal = false},
      {.a = "18446744073709551616", .b = "1.8446744073709552e19", .equal = true},  // 2**64
      {.a = "18446744073709551617", .b = "1.8446744073709552e19", .equal = false},
      {.a = "-18446744073709551616", .b = "-1.8446744073709552e19", .equal = true},
      {.a = "18446744073709551616", .b = "18446744073709551615", .equal = false},
      {.a = "1180591620717411303424", .b = "1180591620717411303424.0", .equal = true},  // 2**70
      // -(2**63 + 2048): below every 64-bit integer, held by a double.
      {.a = "-9223372036854777856", .b = "-9223372036854777856.0", .equal = true},
      {.a = "9223372036854775808", .b = "9223372036854775808.0", .equal = true},  // 2**63, unsigned
      {.a = "-0.0", .b = "0", .equal = true},
      {.a = "[1, {\"id\": 99999999999999999999}]", .b = "[1.0, {\"id\": 99999999999999999999}]", .equal = true},
      {.a = "99999999999999999999", .b = "\"99999999999999999999\"", .equal = false},
      {.a = "99999999999999999999", .b = "true", .equal = false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(json_equal(parse_json(c.a), parse_json(c.b)), c.equal);
    // Every pair is also checked reversed, so the comparison must be symmetric.
    EXPECT_EQ(json_equal(parse_json(c.b), parse_json(c.a)), c.equal);
    // Hashes must match only for equal values; unequal values may still share a hash.
    if (c.equal) {
      EXPECT_EQ(json_hash(parse_json(c.a)), json_hash(parse_json(c.b)));
    }
  }
  const Json nan = std::numeric_limits<double>::quiet_NaN();
  // NaN is not equal to itself.
  EXPECT_FALSE(json_equal(nan, nan));
}

// The 200 members are inserted in opposite orders, and b holds doubles where a holds integers.
TEST(JsonEqual, LargeObjectsInAnyOrder) {
  Json a = Json::object(), b = Json::object(), c = Json::object();
  for (int i = 0; i < 200; ++i) a["k" + std::to_string(i)] = i;
  for (int i = 199; i >= 0; --i) b["k" + std::to_string(i)] = static_cast<double>(i);
  // c differs from a only at key k7.
  for (int i = 199; i >= 0; --i) c["k" + std::to_string(i)] = i == 7 ? 8 : i;
  EXPECT_TRUE(json_equal(a, b));
  EXPECT_FALSE(json_equal(a, c));
}

// The values are 200,000 levels deep and are built in a loop. json_equal, dump_json and repr_form
// must all handle them.
TEST(JsonValues, DeepValuesBuiltInCodeDoNotOverflowTheStack) {
  constexpr int kDepth = 200'000;
  auto build = [](double leaf) {
    Json root;
    Json* cur = &root;
    for (int i = 0; i < kDepth; ++i) {
      *cur = Json::object();
      // operator[] on an object inserts "k" as null and returns a reference to it, so cur moves
      // one level down.
      cur = &(*cur)["k"];
    }
    *cur = leaf;
    return root;
  };
  const Json a = build(1), b = build(1), c = build(2);
  EXPECT_TRUE(json_equal(a, b));
  EXPECT_FALSE(json_equal(a, c));
  const std::string text = dump_json(a);
  // kDepth times '{"k": ' and '}', around the leaf "1.0".
  EXPECT_EQ(text.size(), kDepth * std::string(R"({"k": })").size() + 3);
  // The text starts at the innermost level's '{', which is 6 characters back. It then covers 6 + 3
  // + 3 = 12 characters.
  EXPECT_EQ(text.substr(kDepth * 6 - 6, 12), R"({"k": 1.0}}})");
  EXPECT_EQ(repr_form(a).size(), text.size());
}

// A copy keeps every kind, member order and big integer, and copies a value
// nested 200,000 deep (whose own copy would recurse once per level).
TEST(JsonValues, CopyJsonCopiesAtAnyDepth) {
  // The value contains every kind: empty containers, null, bool, float, signed and unsigned
  // integers, a big integer and strings.
  const Json value = parse_json(R"({"z": [[], {}, [null, true, 1.5, -2, 18446744073709551615,
    123456789012345678901234567890, "x"]], "a": {"k": {"j": {}}}, "m": "t"})");
  EXPECT_EQ(dump_json(copy_json(value)), dump_json(value));
  EXPECT_EQ(copy_json(Json("text")), Json("text"));
  Json deep;
  Json* cur = &deep;
  for (int i = 0; i < 200'000; ++i) {
    *cur = Json::array({Json::object({{"k", i}})});
    cur = &(*cur)[0]["v"];
  }
  const Json copy = copy_json(deep);
  EXPECT_EQ(dump_json(copy), dump_json(deep));
}

// Depth counts lists and maps on the deepest path, for values and for texts
// as the stock reader reads them (a byte-order mark skipped, no depth limit;
// what it refuses has no depth).
TEST(JsonValues, DepthOfValuesAndTexts) {
  // A depth of nullopt marks a text that json_text_depth refuses.
  const struct {
    const char* text;
    std::optional<int> depth;
  } cases[] = {
      {"1", 0}, {R"("[[[")", 0}, {"[]", 1}, {"{}", 1}, {R"({"a": [1, {"b": []}], "c": 2})", 4},
      {R"([[], [[[]]], {}])", 4}, {" [\n[ ] ] ", 2}, {"\xEF\xBB\xBF[[1]]", 2},
      {"[[1]", std::nullopt}, {"[1]]", std::nullopt}, {"[1] x", std::nullopt}, {"", std::nullopt},
      {"[1e400]", std::nullopt}, {"[1, 2,]", std::nullopt}, {"/* c */ [1]", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json_text_depth(c.text), c.depth);
    // Texts starting with a byte-order mark are skipped for json_depth, because parse_json refuses
    // them.
    if (c.depth && std::string_view(c.text).substr(0, 3) != "\xEF\xBB\xBF") {
      EXPECT_EQ(json_depth(parse_json(c.text)), *c.depth);
    }
  }
  constexpr int kDepth = 200'000;
  // 200,000 levels is far past kJsonMaxDepth, yet json_text_depth has no limit and must count them
  // all.
  const std::string deep = std::string(kDepth, '[') + std::string(kDepth, ']');
  EXPECT_EQ(json_text_depth(deep), kDepth);
  // One unmatched ']' makes the whole text refused.
  EXPECT_EQ(json_text_depth(deep + "]"), std::nullopt);
  Json value;
  Json* cur = &value;
  for (int i = 0; i < kDepth; ++i) {
    *cur = Json::object({{"k", Json::array()}});
    cur = &(*cur)["k"];
  }
  // kDepth objects plus the innermost empty array give kDepth + 1.
  EXPECT_EQ(json_depth(value), kDepth + 1);
}

TEST(JsonValues, ReleasingMembersEmptiesContainersAtAnyDepth) {
  // Maps and lists inside each other, shallow and far past the depth that
  // is emptied member by member (the rest is left to the destructor).
  Json shallow = parse_json(R"({"a": [1, {"b": "text", "c": []}], "d": {"e": null}, "f": "g"})");
  // The container is emptied but keeps its kind, so an object dumps as "{}" and an array as "[]".
  json_detail::release_members(shallow);
  EXPECT_EQ(dump_json(shallow), "{}");
  Json list = parse_json(R"([[1], {"x": [2]}, "y"])");
  json_detail::release_members(list);
  EXPECT_EQ(dump_json(list), "[]");
  // A scalar has no members and is left unchanged.
  Json scalar = "text";
  json_detail::release_members(scalar);
  EXPECT_EQ(scalar, Json("text"));

  Json deep;
  Json* cur = &deep;
  for (int i = 0; i < 200'000; ++i) {
    *cur = Json::array({Json::object({{"k", i}})});
    cur = &(*cur)[0]["v"];
  }
  // The 200,000-level value must also be emptied to "[]".
  json_detail::release_members(deep);
  EXPECT_EQ(dump_json(deep), "[]");
}

TEST(JsonTextForm, ScriptingLanguageForms) {
  struct Case {
    Json value;
    const char* text;
    const char* repr;
  };
  // repr_form quotes with ' unless the string contains ' and no ". When it contains both, it uses
  // ' and escapes the inner ' as \'. text_form writes strings bare at top level but quoted inside
  // containers.
  const Case cases[] = {
      {.value = Json("a"), .text = "a", .repr = "'a'"},
      {.value = Json("it's"), .text = "it's", .repr = "\"it's\""},
      {.value = Json("say \"hi\""), .text = "say \"hi\"", .repr = "'say \"hi\"'"},
      {.value = Json("both ' \""), .text = "both ' \"", .repr = "'both \\' \"'"},
      {.value = Json(nullptr), .text = "None", .repr = "None"},
      {.value = Json(true), .text = "True", .repr = "True"},
      {.value = Json(false), .text = "False", .repr = "False"},
      {.value = Json(1.0), .text = "1.0", .repr = "1.0"},
      {.value = Json(1e16), .text = "1e+16", .repr = "1e+16"},
      {.value = Json(-3), .text = "-3", .repr = "-3"},
      {.value = Json::array(), .text = "[]", .repr = "[]"},
      {.value = Json::object(), .text = "{}", .repr = "{}"},
      {.value = Json{1, "a"}, .text = "[1, 'a']", .repr = "[1, 'a']"},
      {.value = parse_json(R"({"k": [1, "a", null, true, 1.0, {"n": {}}], "é": "x"})"),
       .text = "{'k': [1, 'a', None, True, 1.0, {'n': {}}], 'é': 'x'}",
       .repr = "{'k': [1, 'a', None, True, 1.0, {'n': {}}], 'é': 'x'}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(text_form(c.value), c.text);
    EXPECT_EQ(repr_form(c.value), c.repr);
  }
}

TEST(JsonTextForm, ReprEscapesNonPrintableCharacters) {
  // tab, LF, NUL, DEL, U+0085, NBSP, ZWSP, private use, then printable é 😀
  // and a backslash.
  const Json value = Json("tab\tnl\n" + std::string(1, '\0') +
                          "\x7f\u0085\u00a0\u200b\ue000 é😀\\\r\U000E0001");
  EXPECT_EQ(repr_form(value),
            "'tab\\tnl\\n\\x00\\x7f\\x85\\xa0\\u200b\\ue000 é😀\\\\\\r\\U000e0001'");
  // An invalid byte becomes U+FFFD here, as it does in the writer.
  EXPECT_EQ(repr_form(Json("a\xff")), "'a\xEF\xBF\xBD'");
}

TEST(JsonKindName, NamesOfKinds) {
  // Only unsigned, signed and big integers are named "int". Floats are "float" and bools are
  // "bool".
  EXPECT_STREQ(kind_name(Json("x")), "str");
  EXPECT_STREQ(kind_name(Json(1)), "int");
  EXPECT_STREQ(kind_name(Json(std::numeric_limits<std::uint64_t>::max())), "int");
  EXPECT_STREQ(kind_name(Json(1.5)), "float");
  EXPECT_STREQ(kind_name(Json(false)), "bool");
  EXPECT_STREQ(kind_name(Json(nullptr)), "NoneType");
  EXPECT_STREQ(kind_name(Json::array()), "list");
  EXPECT_STREQ(kind_name(Json::object()), "dict");
  EXPECT_STREQ(kind_name(parse_json("-99999999999999999999")), "int");
}

// Integers beyond 64 bits (a client's IDs, a model's arguments) keep every
// digit through reading, writing and the text form.
TEST(BigIntegers, KeepTheirDigitsThroughReadingAndWriting) {
  const char* texts[] = {
      "123456789012345678901234567890",
      "18446744073709551616",
      "-9223372036854775809",
      "-123456789012345678901234567890123456789012345678901234567890",
      R"({"n": 123456789012345678901234567890, "f": 1e+30, "ids": [18446744073709551616, 7]})",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    const Json v = parse_json(text);
    // The writer reproduces the exact input text, and an indented dump read back and dumped again
    // gives the same text.
    EXPECT_EQ(dump_json(v), text);
    EXPECT_EQ(dump_json(parse_json(dump_json(v, {.indent = 2}))), text);
  }
  const Json v = parse_json(R"([123456789012345678901234567890, "x"])");
  EXPECT_TRUE(is_big_integer(v[0]));
  EXPECT_TRUE(is_json_number(v[0]));
  EXPECT_TRUE(is_json_integer(v[0]));
  // nlohmann's is_number is false for a big integer, so numeric checks must go through
  // is_json_number and json_number_as_double.
  EXPECT_FALSE(v[0].is_number());  // no arithmetic on the value itself
  EXPECT_EQ(text_form(v), "[123456789012345678901234567890, 'x']");
  EXPECT_EQ(repr_form(v[0]), "123456789012345678901234567890");
  EXPECT_EQ(json_number_as_double(v[0]), 1.2345678901234568e+29);
  // One followed by 400 zeros overflows the double range, and the negative form converts to
  // -HUGE_VAL rather than throwing.
  EXPECT_EQ(json_number_as_double(json_integer("-1" + std::string(400, '0'))), -HUGE_VAL);
  EXPECT_EQ(json_hash(v[0]), json_hash(parse_json("123456789012345678901234567890")));

  // json_integer keeps 64-bit values in their usual kinds.
  EXPECT_TRUE(json_integer("18446744073709551615").is_number_unsigned());
  // json_integer reads an optional '-' and decimal digits, drops leading zeros, and returns the
  // usual kinds whenever the value fits 64 bits.
  EXPECT_TRUE(json_integer("-9223372036854775808").is_number_integer());
  EXPECT_EQ(json_integer("-0"), Json(0));
  // Leading zeros are ignored, and a non-negative result is unsigned: "00042" equals Json(42u).
  EXPECT_EQ(json_integer("00042"), Json(42u));
  EXPECT_EQ(big_integer_digits(json_integer("-00018446744073709551616")), "-18446744073709551616");
  // Empty text, a lone sign, a fraction or exponent, '+', whitespace and hex are each refused with
  // ValueError.
  for (const char* bad : {"", "-", "1.0", "1e3", "+1", " 1", "0x10"}) {
    EXPECT_THROW(json_integer(bad), ValueError) << bad;
  }
  // Other binary values are still refused by the writer.
  EXPECT_THROW(dump_json(Json::binary({1, 2})), TypeError);
}

TEST(BigIntegers, CompareExactlyWithEveryNumber) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Json a;
    Json b;
    int order;  // -1, 0, 1
  };
  // 2**64 + 1 has no exact double, so converting it to a double first would make it compare equal
  // to 2**64.
  const Json big = json_integer("18446744073709551617");  // 2**64 + 1
  const Json neg = json_integer("-18446744073709551617");
  // Orders are exact: big compares greater than 2**64 as a double, and greater than the uint64
  // maximum, but less than 1e30 and infinity.
  const Case cases[] = {
      {.a = big, .b = Json(18446744073709551616.0), .order = 1},
      {.a = json_integer("18446744073709551616"), .b = Json(18446744073709551616.0), .order = 0},
      {.a = big, .b = Json(std::numeric_limits<std::uint64_t>::max()), .order = 1},
      {.a = big, .b = Json(1e30), .order = -1},
      {.a = big, .b = Json(inf), .order = -1},
      {.a = big, .b = Json(-inf), .order = 1},
      {.a = big, .b = Json(0.5), .order = 1},
      {.a = neg, .b = Json(std::numeric_limits<std::int64_t>::min()), .order = -1},
      {.a = neg, .b = Json(-18446744073709551616.0), .order = -1},
      {.a = neg, .b = Json(-1e30), .order = 1},
      {.a = neg, .b = big, .order = -1},
      {.a = json_integer("-99999999999999999999"), .b = json_integer("-100000000000000000000"), .order = 1},
      {.a = json_integer("99999999999999999999"), .b = json_integer("100000000000000000000"), .order = -1},
      {.a = big, .b = json_integer("18446744073709551617"), .order = 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(dump_json(c.a) + " vs " + dump_json(c.b));
    const std::partial_ordering forward = compare_json_numbers(c.a, c.b);
    const std::partial_ordering backward = compare_json_numbers(c.b, c.a);
    // Each case is checked in both argument orders, so the results must mirror each other.
    EXPECT_EQ(forward < 0, c.order < 0);
    EXPECT_EQ(forward == 0, c.order == 0);
    EXPECT_EQ(forward > 0, c.order > 0);
    EXPECT_EQ(backward < 0, c.order > 0);
    EXPECT_EQ(backward > 0, c.order < 0);
  }
  // Any comparison with NaN is unordered, even for a big integer.
  EXPECT_EQ(compare_json_numbers(big, Json(std::nan(""))), std::partial_ordering::unordered);
  // Ordinary numbers of different kinds also compare by value.
  EXPECT_EQ(compare_json_numbers(Json(2), Json(2.5)), std::partial_ordering::less);
}

}  // namespace
}  // namespace tavllm
