/*
 * Checks repair_json, which takes text as a model might write it, finds one JSON object or array
 * in it, mends broken syntax and prints the result in one fixed strict layout. It returns no value
 * for input such as empty text, prose only or nesting that is too deep. Most tests are tables fed
 * through run_cases, which compares the exact output and reads it back with the strict reader.
 * Other tests cut one payload short at several points, build strict documents from a seeded
 * generator, probe the size and depth limits, and fuzz mutated payloads. With a schema,
 * repair_json also turns texts into the booleans and numbers the schema asks for and renames keys
 * by case, and the schema tests show where it must not.
 */
#include "core/json_repair.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json_schema.h"

namespace tavllm {
namespace {

// Parses fixed schema text for the guided tests below.
Json J(std::string_view text) { return parse_json(text); }

// One table row; its name and input are printed together in the trace of a failing row.
struct RepairCase {
  const char* name;
  std::string input;
  const char* expected;  // nullptr: the repair fails
};

// Runs each row through repair_json with the same schema, or with none when schema is null, in
// which case no value is coerced. Expected outputs are compared byte for byte, so the rows also
// fix the layout: ", " between members, ": " after keys, and floats printed with a fraction such
// as 100000.0.
void run_cases(const std::vector<RepairCase>& cases, const Json* schema = nullptr) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.input);
    std::optional<std::string> out = repair_json(c.input, schema);
    // A null expectation means repair_json must give no value at all, not an empty text.
    if (!c.expected) {
      EXPECT_EQ(out, std::nullopt);
      continue;
    }
    // ASSERT returns from run_cases, so the rows after a missing output are not checked.
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, c.expected);
    // Whatever the repairer writes must read back strictly.
    EXPECT_TRUE(try_parse_json(*out).has_value());
  }
}

// Each row is one kind of damage, and the expectations fix the choices the repairer makes. A float
// keeps its fraction (-3e2 prints as -300.0) and integers up to 18446744073709551615 stay
// integers. Text that is not a clean number (2024-01-01, 007, 1/3, 1e999) becomes a string, and an
// unquoted run of words becomes one string. A mismatched closer closes the inner container, and a
// repeated key keeps its first place with the last value.
TEST(JsonRepair, BrokenPayloadsAsModelsWriteThem) {
  run_cases({
      {.name = "valid stays as written",
       .input = R"({"name":"read_file","arguments":{"path":"a.txt","n":[1,2.5,-3e2]}})",
       .expected = R"({"name": "read_file", "arguments": {"path": "a.txt", "n": [1, 2.5, -300.0]}})"},
      {.name = "prose and code fence",
       .input = "Sure! Here is the call:\n```json\n{\"name\": \"read_file\", \"arguments\": {}}\n```\nDone {x}.",
       .expected = R"({"name": "read_file", "arguments": {}})"},
      {.name = "array found first", .input = R"(Here: [1,2] and {"a": true})", .expected = "[1, 2]"},
      {.name = "single quotes with apostrophe and inner double quotes",
       .input = R"({'a': 'it's.txt', 'b': 'say "hi"', "c": "it's"})",
       .expected = R"({"a": "it's.txt", "b": "say \"hi\"", "c": "it's"})"},
      {.name = "unquoted keys and Python literals",
       .input = "{name: \"f\", args: {recursive: True, hidden: False, depth: None, x: null}}",
       .expected = R"({"name": "f", "args": {"recursive": true, "hidden": false, "depth": null, "x": null}})"},
      {.name = "trailing and doubled commas",
       .input = R"({"a": [1, 2, 3,], "b": {"c": 1,}, , "d": 2,})",
       .expected = R"({"a": [1, 2, 3], "b": {"c": 1}, "d": 2})"},
      {.name = "comments of three kinds",
       .input = "{\n  // the file\n  \"path\": \"a.txt\", /* inline */ \"n\": 2 # count\n, \"x\": \"y\", # note\n \"z\": 1}",
       .expected = R"({"path": "a.txt", "n": 2, "x": "y", "z": 1})"},
      {.name = "raw control characters in a string",
       .input = "{\"code\": \"line one\nline two\ttab\r\"}",
       .expected = R"({"code": "line one\nline two\ttab\r"})"},
      {.name = "missing commas and colons",
       .input = R"({"a": 1 "b": "x" c: 3 "d" [4 5] "e" {"f" true}})",
       .expected = R"({"a": 1, "b": "x", "c": 3, "d": [4, 5], "e": {"f": true}})"},
      {.name = "unescaped quotes inside a string",
       .input = R"({"text": "He said "hello" to me", "q": "say "hi", then leave", "n": 1})",
       .expected = R"({"text": "He said \"hello\" to me", "q": "say \"hi\", then leave", "n": 1})"},
      {.name = "quote before a line break ends the string",
       .input = "{\"code\": \"print(\"hi\")\nx = 1\"\n\"next\": 2}",
       .expected = R"({"code": "print(\"hi\")\nx = 1", "next": 2})"},
      {.name = "escapes, unknown escapes kept, surrogates",
       .input = R"({"p": "C:\Users\x", "q": "a\"b\/c", "e": "\u00e9 \ud83d\ude00 \ud800!"})",
       .expected = R"({"p": "C:\\Users\\x", "q": "a\"b/c", "e": "é 😀 �!"})"},
      {.name = "non-ASCII kept unescaped",
       .input = "{'名前': 'ファイル', 'emoji': '😀', 'ü': \"ß\"}",
       .expected = R"({"名前": "ファイル", "emoji": "😀", "ü": "ß"})"},
      {.name = "a float that underflows reads as strictly, one that overflows stays text",
       .input = R"({"tiny": 1e-9999, "neg": -0.0, "huge": 1e999})",
       .expected = R"({"tiny": 0.0, "neg": -0.0, "huge": "1e999"})"},
      {.name = "number shorthands and non-numbers",
       .input = R"({"v": +1, "w": .5, "x": 1e5, "big": 18446744073709551615, "date": 2024-01-01, "t": 12:30, "zip": 007})",
       .expected = R"({"v": 1, "w": 0.5, "x": 100000.0, "big": 18446744073709551615, "date": "2024-01-01", "t": "12:30", "zip": "007"})"},
      {.name = "unquoted values",
       .input = "{\"path\": a.txt, \"note\": True story, \"list\": [one, two words]}",
       .expected = R"({"path": "a.txt", "note": "True story", "list": ["one", "two words"]})"},
      {.name = "a closer of an outer container closes the inner one too",
       .input = R"({"a": [1, 2})", .expected = R"({"a": [1, 2]})"},
      {.name = "a closer of the wrong kind closes the innermost container only",
       .input = R"([{"c": 1], [{"d": [2}])", .expected = R"([{"c": 1}, [{"d": [2]}]])"},
      {.name = "mismatched closer keeps the members after it",
       .input = R"({"a": [1, 2}, "b": 3})", .expected = R"({"a": [1, 2], "b": 3})"},
      {.name = "fractions stay text", .input = R"({"key": 1/3, "l": [1/3, 2]})",
       .expected = R"({"key": "1/3", "l": ["1/3", 2]})"},
      {.name = "quoted link inside a value",
       .input = R"x({"content": "[LINK]("https://google.com")", "n": 1})x",
       .expected = R"x({"content": "[LINK](\"https://google.com\")", "n": 1})x"},
      {.name = "quoted path inside a value",
       .input = R"({"c": "path "C:/x" end"})", .expected = R"({"c": "path \"C:/x\" end"})"},
      {.name = "doubled quotes around a key",
       .input = R"({""answer"": [1]})", .expected = R"({"answer": [1]})"},
      {.name = "stray word before a key",
       .input = R"({"v1": true, COMMENT "v2": "data"})", .expected = R"({"v1": true, "v2": "data"})"},
      {.name = "string left open ends before the next member",
       .input = "{\"a\": \"open\n  \"b\": 2,\n  \"c\": \"x\"}",
       .expected = R"({"a": "open", "b": 2, "c": "x"})"},
      {.name = "string left open before the next key on the same line",
       .input = R"({"a": "open, "b": 2})", .expected = R"({"a": "open", "b": 2})"},
      {.name = "comment right after a closing quote",
       .input = R"({"a": "x"/*c*/, "b": 1, "c": "y"// d
})", .expected = R"({"a": "x", "b": 1, "c": "y"})"},
      {.name = "list items without a comma", .input = R"({"l": ["a", "b" "c"], "n": 1})",
       .expected = R"({"l": ["a", "b", "c"], "n": 1})"},
      {.name = "markup, code and SQL with unescaped quotes",
       .input = R"({"h": "<a href="x.html">go</a>", "c": "x = {"a": 1}", "q": "name = "bob"", "n": 1})",
       .expected = R"({"h": "<a href=\"x.html\">go</a>", "c": "x = {\"a\": 1}", "q": "name = \"bob\"", "n": 1})"},
      {.name = "list left open before the next member",
       .input = "{\"list\": [1, 2, 3,\n\"next\": 4, \"a\": [[1, \"k\": 2]], \"z\": 3}",
       .expected = R"({"list": [1, 2, 3], "next": 4, "a": [[1]], "k": 2, "z": 3})"},
      {.name = "quoted word at the end of a value", .input = R"({"msg": "it is "great""})",
       .expected = R"({"msg": "it is \"great\""})"},
      {.name = "value quote before a colon or a quote goes on",
       .input = R"({"t": "ratio "3:1" is "fine"", "u": "a "" b"})",
       .expected = R"({"t": "ratio \"3:1\" is \"fine\"", "u": "a \"\" b"})"},
      {.name = "stray closers and text after the value",
       .input = R"({"a": 1]}}} trailing {"b": 2})", .expected = R"({"a": 1})"},
      {.name = "key without value keeps the key with an empty text",
       .input = R"({"a": , "b" , "c": 2, "d":})", .expected = R"({"a": "", "b": "", "c": 2, "d": ""})"},
      {.name = "repeated key keeps first place, last value",
       .input = R"({"k": "v", "j": 1, "k": "w"})", .expected = R"({"k": "w", "j": 1})"},
      {.name = "object in key position gives its members",
       .input = R"({{"a": 1}, "b": 2})", .expected = R"({"a": 1, "b": 2})"},
  });
}

// Cuts one payload just after each marker to show how a truncated tail is closed. An open string
// ends where it was cut, and a key or a partial literal such as t gets the empty text. A number
// keeps its digits (1. gives 1, 2e gives 2), and every open container is closed.
TEST(JsonRepair, TextCutOffAtSeveralPoints) {
  const std::string full =
      R"({"name": "search", "arguments": {"query": "café ☕", "tags": ["a", "b"], "limit": 10, "exact": true}})";
  auto cut = [&](std::string_view end_marker) {
    // find gives the first match, so the marker "b cuts inside the tags list; a marker that is not
    // found fails the test.
    size_t at = full.find(end_marker);
    EXPECT_NE(at, std::string::npos) << end_marker;
    return full.substr(0, at + end_marker.size());
  };
  run_cases({
      {.name = "only the opener", .input = "{", .expected = "{}"},
      {.name = "inside the first value", .input = cut("\"se"), .expected = R"({"name": "se"})"},
      {.name = "inside a key", .input = cut("\"argu"), .expected = R"({"name": "search", "argu": ""})"},
      {.name = "after a colon", .input = cut("\"arguments\": "), .expected = R"({"name": "search", "arguments": ""})"},
      {.name = "inside non-ASCII text", .input = cut("caf"), .expected = R"({"name": "search", "arguments": {"query": "caf"}})"},
      {.name = "inside a nested list",
       .input = cut("\"b"),
       .expected = R"({"name": "search", "arguments": {"query": "café ☕", "tags": ["a", "b"]}})"},
      {.name = "inside a number",
       .input = cut("\"limit\": 1"),
       .expected = R"({"name": "search", "arguments": {"query": "café ☕", "tags": ["a", "b"], "limit": 1}})"},
      {.name = "inside a literal",
       .input = cut("\"exact\": t"),
       .expected = R"({"name": "search", "arguments": {"query": "café ☕", "tags": ["a", "b"], "limit": 10, "exact": ""}})"},
      {.name = "before the last brace",
       .input = cut("true}"),
       .expected = R"({"name": "search", "arguments": {"query": "café ☕", "tags": ["a", "b"], "limit": 10, "exact": true}})"},
      {.name = "dangling decimal point and exponent", .input = R"({"a": 1., "b": [2e)", .expected = R"({"a": 1, "b": [2]})"},
      {.name = "lone minus", .input = R"({"a": -)", .expected = R"({"a": ""})"},
      {.name = "in an escape", .input = R"({"a": "x\)", .expected = R"({"a": "x"})"},
      {.name = "in a unicode escape", .input = R"({"a": "x\u00)", .expected = R"({"a": "x"})"},
      {.name = "deeply open", .input = R"({"n": {"d": [1, [2, [3, {"x": "y)", .expected = R"({"n": {"d": [1, [2, [3, {"x": "y"}]]]}})"},
  });
}

// Strict JSON comes back as the strict reader reads it, whatever the length
// of its keys and strings.
TEST(JsonRepair, StrictJsonIsKeptAsItIs) {
  // A fixed seed makes each run build the same 300 documents, so a failure repeats.
  std::mt19937 rng(20261215);
  // Every piece is legal inside a JSON string, escapes included, yet several look like separators
  // or comments to a lenient reader. text() stops after the first piece that reaches n, so it can
  // run over by up to one piece.
  const std::string pieces[] = {"a", "k", "\\\"", ", ", ": ", "\\n", "é", "//", "#", "\\\\"};
  auto text = [&](size_t n) {
    std::string t;
    while (t.size() < n) t += pieces[rng() % std::size(pieces)];
    return t;
  };
  for (int round = 0; round < 300; ++round) {
    std::string doc = "{";
    // One to six members, joined by either a plain or a line-broken separator, so the layout of
    // the input must not change the output.
    const int members = 1 + static_cast<int>(rng() % 6);
    for (int m = 0; m < members; ++m) {
      if (m) doc += rng() % 2 ? ", " : ",\n  ";
      // About one key in three is 250 to 549 characters long. No piece holds a digit, so the index
      // appended at the end makes every key distinct, which keeps the repeated-key merge out of
      // this comparison.
      doc += "\"" + text(rng() % 3 == 0 ? 250 + rng() % 300 : rng() % 12) + std::to_string(m) + "\": ";
      switch (rng() % 4) {
        case 0: doc += "\"" + text(rng() % 40) + "\""; break;
        case 1: doc += "[\"" + text(rng() % 8) + "\", -1.5e3, {\"x\": \"" + text(rng() % 300) + "\"}]"; break;
        // A .25 fraction is exact in binary, so the number prints back unchanged.
        case 2: doc += std::to_string(static_cast<int>(rng() % 1000) - 500) + ".25"; break;
        default: doc += rng() % 2 ? "null" : "true"; break;
      }
    }
    doc += "}";
    SCOPED_TRACE(doc);
    // The reference is the strict reader's value printed by dump_json, the same layout repair_json
    // writes.
    ASSERT_EQ(repair_json(doc), dump_json(parse_json(doc)));
  }
  // Integers beyond 64 bits keep the strict reader's value.
  const std::string big = R"({"big": 123456789012345678901234567890, "neg": -98765432109876543210})";
  EXPECT_EQ(repair_json(big), dump_json(parse_json(big)));
  const std::string key(255, 'k');
  // A 255-character key right after a string member must come back unchanged.
  EXPECT_EQ(repair_json(R"({"a": "x", ")" + key + R"(": 1})"), R"({"a": "x", ")" + key + R"(": 1})");
}

// None of these rows has an object or array to recover, or the row nests past kRepairMaxDepth.
TEST(JsonRepair, FailsForEmptyHopelessAndOversizedText) {
  run_cases({
      {.name = "empty", .input = "", .expected = nullptr},
      {.name = "white space", .input = " \n\t ", .expected = nullptr},
      {.name = "prose only", .input = "I cannot help with that.", .expected = nullptr},
      {.name = "closers only", .input = "} ] }", .expected = nullptr},
      {.name = "bare scalar", .input = "\"text\" 42 true", .expected = nullptr},
      {.name = "too deep", .input = std::string(kRepairMaxDepth + 1, '['), .expected = nullptr},
  });
  // Exactly kRepairMaxDepth openers are still accepted and each gets its closer: 3 openers would
  // give [[[]]], twice the count in bytes.
  std::string within(kRepairMaxDepth, '[');
  std::optional<std::string> out = repair_json(within);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->size(), 2u * kRepairMaxDepth);

  // big plus "{}" is exactly kRepairMaxInputBytes bytes and is repaired; one more space puts it
  // one byte over the limit and gives no value, though the object is the same.
  std::string big(kRepairMaxInputBytes - 2, ' ');
  EXPECT_EQ(repair_json(big + "{}"), "{}");
  EXPECT_EQ(repair_json(big + " {}"), std::nullopt);
}

TEST(JsonRepair, InvalidUtf8IsReplacedNotPassedOn) {
  // Each of the two bytes that are not UTF-8 becomes its own U+FFFD (EF BF BD), and the x and y
  // around them stay.
  EXPECT_EQ(repair_json("{\"a\": \"x\xff\xfey\"}"), "{\"a\": \"x\xEF\xBF\xBD\xEF\xBF\xBDy\"}");
}

// ---------------------------------------------------------------------------
// Schema guidance.

Json tool_call_schema() {
  // The name picks the arguments schema through allOf: an if on the name's const applies a then
  // that refers into definitions, so coercion depends on the tool named. Tool1Params mixes a
  // number, a nullable integer, integer items and an open map of booleans.
  return J(R"({
    "$schema": "http://json-schema.org/draft-07/schema#",
    "type": "object",
    "properties": {"name": {"type": "string", "enum": ["read_file", "search"]},
                   "arguments": {"type": "object"}},
    "required": ["name", "arguments"],
    "additionalProperties": false,
    "allOf": [
      {"if": {"properties": {"name": {"const": "read_file"}}},
       "then": {"properties": {"arguments": {"$ref": "#/definitions/Tool0Params"}}}},
      {"if": {"properties": {"name": {"const": "search"}}},
       "then": {"properties": {"arguments": {"$ref": "#/definitions/Tool1Params"}}}}],
    "definitions": {
      "Tool0Params": {"type": "object", "properties": {"path": {"type": "string"},
                      "recursive": {"type": "boolean"}, "depth": {"type": "integer"}},
                      "required": ["path"], "additionalProperties": false},
      "Tool1Params": {"type": "object", "properties": {"query": {"type": "string"},
                      "ratio": {"type": "number"}, "limit": {"type": ["integer", "null"]},
                      "ids": {"type": "array", "items": {"type": "integer"}},
                      "opts": {"type": "object", "additionalProperties": {"type": "boolean"}}}}}
  })");
}

// Only strings are coerced, and only to what the schema wants at that place. " 2 " becomes 2 for
// an integer and "True" becomes true, while "07" and "2.5" stay text where an integer is wanted,
// "1e999" stays text for a number and "yes" stays text for a boolean. Arguments given as a JSON
// string are parsed, then coerced. Members are never added, and an unknown tool name leaves its
// arguments alone.
TEST(JsonRepair, ToolCallSchemaGuidesCoercion) {
  Json schema = tool_call_schema();
  run_cases(
      {
          {.name = "text booleans and numbers where the tool fixes the type",
           .input = R"(<x>{"name": "read_file", "arguments": {"path": "1", "recursive": "True", "depth": " 2 "}})",
           .expected = R"({"name": "read_file", "arguments": {"path": "1", "recursive": true, "depth": 2}})"},
          {.name = "the other tool's types apply by name",
           .input = R"({"name": "search", "arguments": {"query": "true", "ratio": "0.5", "limit": "3", "ids": ["1", 2, "x"], "opts": {"a": "false"}}})",
           .expected = R"({"name": "search", "arguments": {"query": "true", "ratio": 0.5, "limit": 3, "ids": [1, 2, "x"], "opts": {"a": false}}})"},
          {.name = "texts that are not what the schema wants stay text",
           .input = R"({"name": "search", "arguments": {"ratio": "1e999", "limit": "2.5", "ids": ["07", "1.0"]}})",
           .expected = R"({"name": "search", "arguments": {"ratio": "1e999", "limit": "2.5", "ids": ["07", 1.0]}})"},
          {.name = "a boolean wants true or false only",
           .input = R"({"name": "read_file", "arguments": {"path": "a", "recursive": "yes", "depth": "2.5"}})",
           .expected = R"({"name": "read_file", "arguments": {"path": "a", "recursive": "yes", "depth": "2.5"}})"},
          {.name = "arguments written as JSON text",
           .input = R"({"name": "read_file", "arguments": "{\"path\": \"a.txt\", \"depth\": \"1\"}"})",
           .expected = R"({"name": "read_file", "arguments": {"path": "a.txt", "depth": 1}})"},
          {.name = "refused keys renamed when one property matches ignoring case",
           .input = R"({"Name": "read_file", "ARGUMENTS": {"Path": "a", "DEPTH": "4"}})",
           .expected = R"({"name": "read_file", "arguments": {"path": "a", "depth": 4}})"},
          {.name = "never invents missing members",
           .input = R"({"name": "read_file", "id": 7})",
           .expected = R"({"name": "read_file", "id": 7})"},
          {.name = "unknown tool gets only the common guidance",
           .input = R"({"name": "write", "arguments": {"depth": "2"}})",
           .expected = R"({"name": "write", "arguments": {"depth": "2"}})"},
          {.name = "object wanted: a list in prose before it is passed over",
           .input = R"(Options [a, b]: {"name": "search", "arguments": {}})",
           .expected = R"({"name": "search", "arguments": {}})"},
      },
      &schema);
  // Without a guide nothing is coerced.
  EXPECT_EQ(repair_json(R"({"name": "read_file", "arguments": {"recursive": "true"}})"),
            R"({"name": "read_file", "arguments": {"recursive": "true"}})");
  // A repaired, guided payload satisfies the schema it was guided by.
  auto out = repair_json("{'name': 'read_file', 'arguments': {'path': 'a', 'depth': '3',}", &schema);
  // The guided output must pass the same schema: depth is now an integer and the missing closer
  // has been added.
  ASSERT_TRUE(out);
  EXPECT_TRUE(JsonSchema::compile(schema).validate(J(*out)).valid) << *out;
}

// A key is renamed only when the schema is closed, exactly one property matches it ignoring case,
// and that property is not already in the object. Each of the first three calls breaks one of
// these conditions; the last meets all three.
TEST(JsonRepair, RenamingOnlyWhenCertain) {
  Json closed_ambiguous = J(R"({"type": "object", "properties": {"path": {}, "PATH": {}}, "additionalProperties": false})");
  Json open = J(R"({"type": "object", "properties": {"path": {}}})");
  Json present = J(R"({"type": "object", "properties": {"path": {}}, "additionalProperties": false})");
  EXPECT_EQ(repair_json(R"({"Path": 1})", &closed_ambiguous), R"({"Path": 1})");
  EXPECT_EQ(repair_json(R"({"Path": 1})", &open), R"({"Path": 1})");
  EXPECT_EQ(repair_json(R"({"Path": 1, "path": 2})", &present), R"({"Path": 1, "path": 2})");
  EXPECT_EQ(repair_json(R"({"Path": 1, "q": 2})", &present), R"({"path": 1, "q": 2})");
}

// Where the type list allows a string, as for use_skill, the text "null" stays text, while a bare
// None still reads as null. An object arriving where a string or null is wanted is kept as it is.
TEST(JsonRepair, RoutingReplyGuidance) {
  Json schema = J(R"({"type": "object", "properties": {"local": {"type": "boolean"},
      "intent": {"type": "string"}, "confidence": {"type": "number", "minimum": 0, "maximum": 1},
      "use_skill": {"type": ["string", "null"]}}, "required": ["local"], "additionalProperties": false})");
  run_cases(
      {
          {.name = "fenced reply with text values",
           .input = "```json\n{\"local\": \"True\", \"intent\": \"general\", \"confidence\": \"0.9\", \"use_skill\": \"null\"}\n```",
           .expected = R"({"local": true, "intent": "general", "confidence": 0.9, "use_skill": "null"})"},
          {.name = "Python literals and single quotes",
           .input = "{'local': False, 'use_skill': None, 'reason': 'too long'}",
           .expected = R"({"local": false, "use_skill": null, "reason": "too long"})"},
          {.name = "nested object value cut at the end",
           .input = R"({"local": true, "use_skill": {"name": "pdf")",
           .expected = R"({"local": true, "use_skill": {"name": "pdf"}})"},
      },
      &schema);
}

// References guide through RFC 6901 pointers: "~1" is "/", "~0" is "~", a
// list's items by their index without a leading zero; a pointer that names
// nothing (or is not one) guides nothing.
TEST(JsonRepair, ReferencesGuideThroughEscapedPointers) {
  const Json schema = J(R"({"definitions": {"a/b": {"type": "integer"}, "x~y": {"type": "boolean"},
      "list": [{"type": "integer"}, {"type": "number"}]},
      "properties": {"p": {"$ref": "#/definitions/a~1b"}, "q": {"$ref": "#/definitions/x~0y"},
                     "r": {"$ref": "#/definitions/list/1"}, "s": {"$ref": "#/definitions/list/01"},
                     "t": {"$ref": "#/definitions/a~2b"}, "u": {"$ref": "#/definitions/list/9"},
                     "v": {"$ref": "#definitions/a~1b"}}})");
  // Traced per member: p reaches a/b through a~1b and becomes 1; q reaches x~y through x~0y and
  // becomes true; r reaches list index 1, a number, and gives 2.5. s (index 01), t (~2 is no
  // escape), u (no index 9) and v (no slash after #) guide nothing and stay text.
  EXPECT_EQ(repair_json(R"({"p": "1", "q": "true", "r": "2.5", "s": "3", "t": "4", "u": "5", "v": "6")", &schema),
            R"({"p": 1, "q": true, "r": 2.5, "s": "3", "t": "4", "u": "5", "v": "6"})");
}

// Parts of a schema that cannot be used guide nothing but do not stop the repair. The remote
// reference leaves a as text while b is still coerced, a root that refers to itself still gives
// the repaired object, and a schema that is not an object leaves an array as repaired.
TEST(JsonRepair, UnusableSchemaStillRepairs) {
  Json remote = J(R"({"type": "object", "properties": {"a": {"$ref": "http://example.com/x"}, "b": {"type": "boolean"}}})");
  EXPECT_EQ(repair_json(R"({"a": "1", "b": "false"})", &remote), R"({"a": "1", "b": false})");
  Json cyclic = J(R"({"$ref": "#", "type": "object"})");
  EXPECT_EQ(repair_json(R"({"a": 1})", &cyclic), R"({"a": 1})");
  Json not_object = J("true");
  EXPECT_EQ(repair_json(R"([1])", &not_object), "[1]");
}

// Fixed-seed fuzzing: mutations of real payloads never throw, and every
// output reads back strictly.
TEST(JsonRepair, FuzzedPayloadsGiveStrictJsonOrFailure) {
  // Three seeds: one strict payload; one with Python literals, non-Latin text and a trailing
  // comment; one fenced list with an unquoted key, a comment and a trailing comma.
  const std::string seeds[] = {
      R"({"name": "read_file", "arguments": {"path": "a/b.txt", "n": [1, 2.5, true, null], "s": "x\"y\\z"}})",
      "{'local': True, 'intent': 'общий', 'use_skill': None} // done",
      "```json\n[{\"a\": \"😀\", b: 'c'}, /* x */ 3,]\n```",
  };
  // Characters most likely to change the structure; sizeof minus one leaves out the terminating
  // null.
  const char alphabet[] = "{}[]\"':,\\/*#\n tfnTFN0-.eu";
  std::mt19937 rng(20261214);
  Json schema = tool_call_schema();
  size_t produced = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string s = seeds[round % 3];
    int edits = 1 + static_cast<int>(rng() % 6);
    // The empty check matters because rng() % s.size() would divide by zero once a truncation
    // leaves nothing.
    for (int k = 0; k < edits && !s.empty(); ++k) {
      size_t at = rng() % s.size();
      // Each edit deletes one to three bytes, inserts one alphabet character, or truncates at the
      // chosen point; a deletion can split a multi-byte character.
      switch (rng() % 3) {
        case 0: s.erase(at, 1 + rng() % 3); break;
        case 1: s.insert(at, 1, alphabet[rng() % (sizeof(alphabet) - 1)]); break;
        default: s.resize(at); break;
      }
    }
    SCOPED_TRACE(s);
    std::optional<std::string> out;
    // Odd rounds repair under the tool-call schema and even rounds without one, so coercion and
    // renaming are fuzzed too.
    ASSERT_NO_THROW(out = repair_json(s, round % 2 ? &schema : nullptr));
    if (out) {
      ++produced;
      EXPECT_TRUE(try_parse_json(*out).has_value()) << *out;
    }
  }
  // More than two thirds of the 3000 rounds must still give output, so a repairer that fails too
  // often does not pass.
  EXPECT_GT(produced, 2000u);
}

}  // namespace
}  // namespace tavllm
