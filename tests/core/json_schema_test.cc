/*
 * Tests the draft-07 validator JsonSchema, with its compile, validate and validate_at steps, along
 * with check_schema and validate_json. Compile throws SchemaError for a schema it cannot use;
 * validate returns a ValidationResult whose message and JSON-pointer path name the first
 * violation. The tests run the official suite from disk when it is installed and check exact
 * messages for the schemas callers build. They also check that numbers, including integers past 64
 * bits, compare and divide exactly. Self-referring schemas, deep values and slow patterns must end
 * in an exception rather than a wrong verdict or a stack overflow, also on a small stack.
 */
#include "core/json_schema.h"

#include <pthread.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavllm {
namespace {

// Parses fixed text; every schema and value below comes through it unless it is built in code.
Json J(std::string_view text) { return parse_json(text); }

// ---------------------------------------------------------------------------
// The official draft-07 suite, read at test time.

constexpr const char* kSuiteDir = "/usr/share/json-schema-test-suite/tests/draft7";

// True when the schema names a URI other than the draft-07 meta-schema in a
// "$ref" or "$id": such groups need remote documents or base-URI changes.
bool needs_remote(const Json& schema) {
  // Walks every array element and object member, so a remote reference nested anywhere removes the
  // whole group. A reference without :// is not counted here and is left to the compiler.
  if (schema.is_array()) {
    for (const auto& s : schema) {
      if (needs_remote(s)) return true;
    }
  } else if (schema.is_object()) {
    for (const auto& [key, value] : schema.items()) {
      if ((key == "$ref" || key == "$id") && value.is_string()) {
        const auto& s = value.get_ref<const std::string&>();
        // A string under $ref or $id counts only when it holds :// and is not the draft-07
        // meta-schema URI.
        if (s.find("://") != std::string::npos && s != kDraft07SchemaUri) return true;
      }
      if (needs_remote(value)) return true;
    }
  }
  return false;
}

// Skips rather than fails when the suite is not installed. Files are sorted so the cases run in
// the same order each time, and refRemote.json is left out whole.
TEST(JsonSchemaSuite, Draft7EveryNonRemoteCasePasses) {
  if (!std::filesystem::is_directory(kSuiteDir)) {
    GTEST_SKIP() << "json-schema-test-suite not installed";
  }
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(kSuiteDir)) {
    if (entry.is_regular_file() && entry.path().extension() == ".json" &&
        entry.path().filename() != "refRemote.json") {
      files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  size_t ran = 0, skipped = 0;
  for (const auto& file : files) {
    std::ifstream in(file);
    std::stringstream buffer;
    buffer << in.rdbuf();
    Json groups = parse_json(buffer.str());
    for (const auto& group : groups) {
      // A group that needs remote documents is counted by its number of tests and skipped.
      if (needs_remote(group["schema"])) {
        skipped += group["tests"].size();
        continue;
      }
      SCOPED_TRACE(file.filename().string() + ": " + group["description"].get<std::string>());
      // Each group schema must compile and also pass the meta-schema check, and every invalid
      // verdict must carry a message.
      JsonSchema schema = JsonSchema::compile(group["schema"]);
      EXPECT_NO_THROW(check_schema(group["schema"]));
      for (const auto& test : group["tests"]) {
        SCOPED_TRACE(test["description"].get<std::string>());
        ValidationResult r = schema.validate(test["data"]);
        EXPECT_EQ(r.valid, test["valid"].get<bool>()) << r.message;
        if (!r.valid) {
          EXPECT_FALSE(r.message.empty());
        }
        ++ran;
      }
    }
  }
  std::cout << "draft-07 suite: " << ran << " cases ran, " << skipped << " remote-reference cases left out\n";
  // At least 400 cases must have run, so an empty or mostly skipped suite does not pass silently.
  EXPECT_GE(ran, 400u);
}

// ---------------------------------------------------------------------------
// The schemas the callers build.

// Shape of the tool-call schema: two tools, the second one's parameters in
// definitions under its position.
Json tool_call_schema() {
  // Tool2Params limits query to 3 code points and limit to at least 1, so violations can be
  // reached inside the arguments.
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
       "then": {"properties": {"arguments": {"$ref": "#/definitions/Tool2Params"}}}}],
    "definitions": {
      "Tool0Params": {"type": "object", "properties": {"path": {"type": "string"}},
                      "required": ["path"], "additionalProperties": false},
      "Tool2Params": {"type": "object", "properties": {"query": {"type": "string", "maxLength": 3},
                      "limit": {"type": "integer", "minimum": 1}}}}
  })");
}

// Each case fixes the whole result: the verdict, the message for the first violation only, and the
// path as a JSON pointer into the value, empty for the root. Messages quote strings in single
// quotes and list enum values as ['a', 'b']. 2.0 counts as an integer and 1.5 does not, and äöü is
// 3 code points, within maxLength 3.
TEST(JsonSchema, ToolCallPayloadsReportFirstViolationWithPath) {
  Json schema_json = tool_call_schema();
  ASSERT_NO_THROW(check_schema(schema_json));
  JsonSchema schema = JsonSchema::compile(schema_json);
  struct Case {
    const char* payload;
    bool valid;
    const char* path;
    const char* message;
  };
  const Case cases[] = {
      {.payload = R"({"name": "read_file", "arguments": {"path": "a.txt"}})", .valid = true, .path = "", .message = ""},
      {.payload = R"({"name": "search", "arguments": {"query": "äöü", "limit": 2.0}})", .valid = true, .path = "",
       .message = ""},
      {.payload = R"({"name": "read_file", "arguments": {}})", .valid = false, .path = "/arguments",
       .message = "'path' is a required property"},
      {.payload = R"({"name": "read_file", "arguments": {"path": 3}})", .valid = false, .path = "/arguments/path",
       .message = "3 is not of type 'string'"},
      {.payload = R"({"name": "search", "arguments": {"query": "abcd"}})", .valid = false,
       .path = "/arguments/query", .message = "'abcd' is too long"},
      {.payload = R"({"name": "search", "arguments": {"limit": 1.5}})", .valid = false, .path = "/arguments/limit",
       .message = "1.5 is not of type 'integer'"},
      {.payload = R"({"name": "write", "arguments": {}})", .valid = false, .path = "/name",
       .message = "'write' is not one of ['read_file', 'search']"},
      {.payload = R"({"name": "read_file", "arguments": {"path": "a"}, "id": 1})", .valid = false, .path = "",
       .message = "Additional properties are not allowed ('id' was unexpected)"},
      {.payload = R"({"name": "read_file"})", .valid = false, .path = "",
       .message = "'arguments' is a required property"},
      {.payload = R"([])", .valid = false, .path = "", .message = "[] is not of type 'object'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    ValidationResult r = schema.validate(J(c.payload));
    // ValidationResult is built in the order valid, message, path; a valid result has an empty
    // message and path.
    EXPECT_EQ(r, (ValidationResult{c.valid, c.message, c.path}));
  }
}

// confidence values of 1 and 0.0 lie within the inclusive bounds 0 to 1. A null value is named
// None in messages, and a type list prints as ['string', 'null'].
TEST(JsonSchema, RoutingSchemaTypeListsAndBounds) {
  JsonSchema schema = JsonSchema::compile(J(R"({"type": "object", "properties": {"local": {"type": "boolean"},
      "intent": {"type": "string"}, "confidence": {"type": "number", "minimum": 0, "maximum": 1},
      "use_skill": {"type": ["string", "null"]}}, "required": ["local"], "additionalProperties": false})"));
  EXPECT_TRUE(schema.validate(J(R"({"local": true, "confidence": 1, "use_skill": null})")).valid);
  EXPECT_TRUE(schema.validate(J(R"({"local": false, "confidence": 0.0, "use_skill": "pdf"})")).valid);
  EXPECT_EQ(schema.validate(J(R"({"local": true, "confidence": 1.5})")).message,
            "1.5 is greater than the maximum of 1");
  EXPECT_EQ(schema.validate(J(R"({"local": "true"})")).message, "'true' is not of type 'boolean'");
  EXPECT_EQ(schema.validate(J(R"({"local": true, "intent": null})")).message, "None is not of type 'string'");
  EXPECT_EQ(schema.validate(J(R"({"local": true, "use_skill": 1})")).message,
            "1 is not of type ['string', 'null']");
}

TEST(JsonSchema, LengthsCountCodePointsAndNumbersCompareExactly) {
  JsonSchema len = JsonSchema::compile(J(R"({"minLength": 2, "maxLength": 3})"));
  EXPECT_TRUE(len.validate(Json("日本語")).valid);   // 9 bytes, 3 code points
  EXPECT_FALSE(len.validate(Json("😀")).valid);      // 4 bytes, 1 code point
  EXPECT_FALSE(len.validate(Json("日本語x")).valid);

  // 2^63 + 1 must not round to 2^63 when compared with the bound.
  JsonSchema big = JsonSchema::compile(J(R"({"maximum": 9223372036854775808})"));
  EXPECT_TRUE(big.validate(J("9223372036854775808")).valid);
  EXPECT_FALSE(big.validate(J("9223372036854775809")).valid);
  // -9223372036854775806 is a multiple of 3, -2^63 is not, and 2^64-1 is, so both signed and
  // unsigned extremes must be divided exactly.
  JsonSchema mult = JsonSchema::compile(J(R"({"multipleOf": 3})"));
  EXPECT_TRUE(mult.validate(J("-9223372036854775806")).valid);
  EXPECT_FALSE(mult.validate(J("-9223372036854775808")).valid);
  EXPECT_TRUE(mult.validate(J("18446744073709551615")).valid);

  // multipleOf decides exactly, also past 2^53 and where the quotient overflows.
  struct MultipleCase {
    const char* schema;
    const char* value;
    bool valid;
  };
  // Traces: 1e20 is 2^20 times 5^20 with no factor 3; 0.0075 is 75 times 0.0001 but 0.00751 is
  // 75.1 times; 0.075 is 7.5 times 0.01; 1e20 over 1.5 is 2e20/3. The last three use 2^64 as
  // divisor: 36893488147419103232 is 2^65, one more is no multiple, and 3.6893488147419103e19 as
  // written is 36893488147419103000, no multiple, though it reads as the double 2^65.
  const MultipleCase multiples[] = {
      {.schema = R"({"multipleOf": 3})", .value = "1e20", .valid = false},
      {.schema = R"({"multipleOf": 3})", .value = "1152921504606846976.0", .valid = false},  // 2^60
      {.schema = R"({"multipleOf": 3})", .value = "3e20", .valid = true},
      {.schema = R"({"multipleOf": 3})", .value = "9.0", .valid = true},
      {.schema = R"({"multipleOf": 3})", .value = "9.5", .valid = false},
      {.schema = R"({"multipleOf": 3.0})", .value = "1e20", .valid = false},
      {.schema = R"({"multipleOf": 4})", .value = "1e300", .valid = true},
      {.schema = R"({"multipleOf": 1024})", .value = "5e-324", .valid = false},
      {.schema = R"({"type": "integer", "multipleOf": 0.5})", .value = "1e308", .valid = true},
      {.schema = R"({"multipleOf": 0.3})", .value = "1e20", .valid = false},
      {.schema = R"({"multipleOf": 0.0001})", .value = "0.0075", .valid = true},
      {.schema = R"({"multipleOf": 0.0001})", .value = "0.00751", .valid = false},
      {.schema = R"({"multipleOf": 1.5})", .value = "4.5", .valid = true},
      {.schema = R"({"multipleOf": 0.5})", .value = "18446744073709551615", .valid = true},
      // Decimal divisors divide the numbers as written.
      {.schema = R"({"multipleOf": 0.01})", .value = "90071992547410", .valid = true},
      {.schema = R"({"multipleOf": 0.01})", .value = "90071992547409", .valid = true},
      {.schema = R"({"multipleOf": 0.01})", .value = "1734185000000000", .valid = true},
      {.schema = R"({"multipleOf": 0.1})", .value = "1734185000000000", .valid = true},
      {.schema = R"({"multipleOf": 0.01})", .value = "19.99", .valid = true},
      {.schema = R"({"multipleOf": 0.01})", .value = "0.07", .valid = true},
      {.schema = R"({"multipleOf": 0.01})", .value = "0.075", .valid = false},
      {.schema = R"({"multipleOf": 1.5})", .value = "1e20", .valid = false},
      {.schema = R"({"multipleOf": 0.01})", .value = "123456789012345678901234567890", .valid = true},
      {.schema = R"({"multipleOf": 11})", .value = "123456789012345678901234567890", .valid = false},
      {.schema = R"({"multipleOf": 3})", .value = "123456789012345678901234567890", .valid = true},
      {.schema = R"({"multipleOf": 18446744073709551616})", .value = "36893488147419103232", .valid = true},
      {.schema = R"({"multipleOf": 18446744073709551616})", .value = "36893488147419103233", .valid = false},
      {.schema = R"({"multipleOf": 18446744073709551616})", .value = "3.6893488147419103e19", .valid = false},
  };
  // uniqueItems past the pair-by-pair size: equality as json_equal decides.
  auto many = [](const std::string& tail) {
    // Forty distinct integers from 1000 in steps of 7, up to 1273, come before the tail; a tail of
    // 1007 repeats the second of them.
    std::string list = "[";
    for (int i = 0; i < 40; ++i) list += std::to_string(i * 7 + 1000) + ", ";
    return list + tail + "]";
  };
  struct UniqueCase {
    std::string list;
    bool valid;
  };
  // Equal under json_equal: 1 and 1.0, -0.0 and 0, and objects whose members differ only in order
  // or in 2 against 2.0. 1, true, "1" and [1] all differ, and 9007199254740993 stays apart from
  // 9007199254740992.0 because the integer is not rounded to a double.
  const UniqueCase unique_cases[] = {
      {.list = many("1, true, \"1\", [1], {\"a\": 1, \"b\": 2}, 0, false, null, -0.5"), .valid = true},
      {.list = many("1, 1.0"), .valid = false},
      {.list = many("-0.0, 0"), .valid = false},
      {.list = many(R"({"a": 1, "b": [2.0]}, {"b": [2], "a": 1})"), .valid = false},
      {.list = many("9007199254740993, 9007199254740992.0"), .valid = true},
      {.list = many("1007"), .valid = false},
  };
  JsonSchema unique_schema = JsonSchema::compile(J(R"({"uniqueItems": true})"));
  for (const auto& c : unique_cases) {
    SCOPED_TRACE(c.list);
    EXPECT_EQ(unique_schema.validate(J(c.list)).valid, c.valid);
  }
  for (const auto& c : multiples) {
    SCOPED_TRACE(std::string(c.schema) + " " + c.value);
    EXPECT_EQ(JsonSchema::compile(J(c.schema)).validate(J(c.value)).valid, c.valid);
  }
}

// Expectations computed by scripts/gen_multiple_of_cases.py with python3's
// fractions on the numbers as written.
TEST(JsonSchema, MultipleOfAgreesWithExactRationalArithmetic) {
  // The data file has a values list of number texts and, for each divisor text, a string with one
  // '0' or '1' verdict per value, in the same order.
  std::ifstream in(std::string(TAVLLM_TEST_DATA_DIR) + "/core/multiple_of_cases.json");
  ASSERT_TRUE(in);
  std::stringstream buffer;
  buffer << in.rdbuf();
  const Json data = parse_json(buffer.str());
  const Json& values = data["values"];
  ASSERT_GT(values.size(), 300u);
  for (const auto& [divisor, verdicts] : data["divisors"].items()) {
    // The schema is built from the divisor's text, so the parser sees the divisor exactly as the
    // data file writes it.
    const JsonSchema schema = JsonSchema::compile(J(R"({"multipleOf": )" + divisor + "}"));
    const std::string& expected = verdicts.get_ref<const std::string&>();
    // A verdict string of another length would misalign every later verdict, so the sizes must
    // match first.
    ASSERT_EQ(expected.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
      const std::string& value = values[i].get_ref<const std::string&>();
      SCOPED_TRACE(value + " multipleOf " + divisor);
      // A '1' means the value is a multiple of the divisor.
      EXPECT_EQ(schema.validate(J(value)).valid, expected[i] == '1');
    }
  }
}

// Integers past 64 bits validate as integers and compare exactly with bounds. A float bound
// compares by the double it reads as: 1.8446744073709552e19 reads as exactly 2^64, so
// 18446744073709551616 is not above it and one more is, and -1.8446744073709552e19 is -2^64, not
// below -2^64-1. uniqueItems likewise treats 2^64 and that float as equal, and a maxLength too big
// for 64 bits is accepted.
TEST(JsonSchema, BigIntegersAreIntegersComparedExactly) {
  struct Case {
    const char* schema;
    const char* value;
    bool valid;
  };
  const Case cases[] = {
      {.schema = R"({"type": "integer"})", .value = "123456789012345678901234567890", .valid = true},
      {.schema = R"({"type": "number"})", .value = "-123456789012345678901234567890", .valid = true},
      {.schema = R"({"type": "string"})", .value = "123456789012345678901234567890", .valid = false},
      {.schema = R"({"maximum": 18446744073709551616})", .value = "18446744073709551616", .valid = true},
      {.schema = R"({"maximum": 18446744073709551616})", .value = "18446744073709551617", .valid = false},
      {.schema = R"({"maximum": 18446744073709551616})", .value = "18446744073709551615", .valid = true},
      {.schema = R"({"minimum": -18446744073709551617})", .value = "-18446744073709551618", .valid = false},
      {.schema = R"({"minimum": -18446744073709551617})", .value = "-1.8446744073709552e19", .valid = true},
      {.schema = R"({"exclusiveMinimum": 1.8446744073709552e19})", .value = "18446744073709551616", .valid = false},
      {.schema = R"({"exclusiveMinimum": 1.8446744073709552e19})", .value = "18446744073709551617", .valid = true},
      {.schema = R"({"exclusiveMaximum": 1e30})", .value = "999999999999999999999999999999", .valid = true},
      {.schema = R"({"maximum": 9223372036854775807})", .value = "99999999999999999999", .valid = false},
      {.schema = R"({"enum": [1, 99999999999999999999]})", .value = "99999999999999999999", .valid = true},
      {.schema = R"({"const": 99999999999999999999})", .value = "99999999999999999998", .valid = false},
      {.schema = R"({"uniqueItems": true})", .value = "[18446744073709551616, 1.8446744073709552e19]", .valid = false},
      {.schema = R"({"maxLength": 99999999999999999999})", .value = R"("abc")", .valid = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.schema) + " " + c.value);
    EXPECT_EQ(JsonSchema::compile(J(c.schema)).validate(J(c.value)).valid, c.valid);
  }
  // The message prints the large value in full, not as a rounded float.
  const ValidationResult r = JsonSchema::compile(J(R"({"maximum": 5})")).validate(J("123456789012345678901234567890"));
  ASSERT_FALSE(r.valid);
  EXPECT_THAT(r.message, ::testing::HasSubstr("123456789012345678901234567890 is greater than the maximum of 5"));
}

// validate_at takes a JSON pointer into the schema and validates against that subschema, while
// references inside it still resolve from the root. A pointer that names nothing throws
// SchemaError.
TEST(JsonSchema, ValidateAtUsesSubschemaWithRootReferences) {
  JsonSchema schema = JsonSchema::compile(tool_call_schema());
  EXPECT_TRUE(schema.validate_at("/allOf/0/if", J(R"({"name": "read_file"})")).valid);
  EXPECT_FALSE(schema.validate_at("/allOf/0/if", J(R"({"name": "search"})")).valid);
  EXPECT_FALSE(schema.validate_at("/definitions/Tool0Params", J("{}")).valid);
  EXPECT_THROW(schema.validate_at("/definitions/Nope", J("{}")), SchemaError);
}

// ---------------------------------------------------------------------------
// Unusable schemas and hostile input.

TEST(JsonSchema, UnusableSchemasThrowSchemaError) {
  // Each is refused at compile time: references to other documents or to plain-name fragments, a
  // missing definition, a root that is only a reference to itself, two definitions that refer only
  // to each other, patterns that do not compile, multipleOf 0, an unknown type name, a property
  // schema that is a number, and a schema that is a number.
  const char* schemas[] = {
      R"({"$ref": "http://example.com/other.json#"})",
      R"({"properties": {"a": {"$ref": "other.json"}}})",
      R"({"$ref": "#/definitions/missing"})",
      R"({"$ref": "#plain-name"})",
      R"({"$ref": "#"})",
      R"({"definitions": {"a": {"$ref": "#/definitions/b"}, "b": {"$ref": "#/definitions/a"}}, "$ref": "#/definitions/a"})",
      R"({"pattern": "("})",
      R"({"patternProperties": {"[": {}}})",
      R"({"multipleOf": 0})",
      R"({"type": "str"})",
      R"({"properties": {"a": 3}})",
      R"(3)",
  };
  for (const char* s : schemas) {
    SCOPED_TRACE(s);
    EXPECT_THROW(JsonSchema::compile(J(s)), SchemaError);
  }
  // The kind of the error is the text SchemaError.
  try {
    JsonSchema::compile(J(R"({"$ref": "http://example.com/x#"})"));
  } catch (const SchemaError& e) {
    EXPECT_STREQ(e.kind(), "SchemaError");
  }
}

// Chains of references collapse to the schema they end at, whatever the
// order of their definitions; a chain that comes back to itself is named by
// the first reference that leads into it.
TEST(JsonSchema, ReferenceChainsCollapseAndCyclesAreNamed) {
  // 3000 links, defined in each order, must compile and validate like the integer schema at the
  // end of the chain.
  constexpr int kLinks = 3000;
  for (const bool backwards : {false, true}) {
    SCOPED_TRACE(backwards ? "defined last link first" : "defined first link first");
    Json definitions = Json::object();
    for (int k = 0; k < kLinks; ++k) {
      const int i = backwards ? kLinks - 1 - k : k;
      definitions["a" + std::to_string(i)] =
          i + 1 < kLinks ? Json{{"$ref", "#/definitions/a" + std::to_string(i + 1)}} : J(R"({"type": "integer"})");
    }
    const JsonSchema chain =
        JsonSchema::compile(Json{{"definitions", std::move(definitions)}, {"$ref", "#/definitions/a0"}});
    EXPECT_TRUE(chain.validate(J("1")).valid);
    EXPECT_FALSE(chain.validate(J(R"("1")")).valid);
  }
  try {
    JsonSchema::compile(J(R"({"definitions": {"a": {"$ref": "#/definitions/b"}, "b": {"$ref": "#/definitions/c"},
        "c": {"$ref": "#/definitions/b"}}, "properties": {"x": {"$ref": "#/definitions/a"}}})"));
    ADD_FAILURE() << "no error";
  } catch (const SchemaError& e) {
    EXPECT_STREQ(e.what(), "Invalid schema: $ref '#/definitions/a' refers to itself without end");
  }
}

// A reference back to the root is allowed when it is reached through items, since each step goes
// one level into the value. The path /0/1/0 finds the 1 as element 0 of element 1 of element 0.
TEST(JsonSchema, CyclesAndDepthNeverOverflowTheStack) {
  // Recursion through a keyword that consumes the value terminates.
  JsonSchema tree = JsonSchema::compile(J(R"({"type": "array", "items": {"$ref": "#"}})"));
  EXPECT_TRUE(tree.validate(J("[[[], [[]]]]")).valid);
  EXPECT_EQ(tree.validate(J("[[[], [1]]]")).path, "/0/1/0");

  // A schema that applies itself to the same value never makes progress.
  JsonSchema loop = JsonSchema::compile(J(R"({"allOf": [{"$ref": "#"}]})"));
  // A schema that reaches itself through allOf or not without consuming the value compiles, but
  // validate throws SchemaError.
  EXPECT_THROW(loop.validate(J("1")), SchemaError);
  JsonSchema not_loop = JsonSchema::compile(J(R"({"definitions": {"a": {"not": {"$ref": "#/definitions/a"}}},
      "$ref": "#/definitions/a"})"));
  EXPECT_THROW(not_loop.validate(J("1")), SchemaError);

  // A value built far deeper than any parser admits.
  Json deep = Json::array();
  for (int i = 0; i < 5000; ++i) deep = Json::array({std::move(deep)});
  // 5000 nested arrays make the recursive schema throw rather than run out of stack; the empty
  // schema accepts them without looking inside.
  EXPECT_THROW(tree.validate(deep), SchemaError);
  EXPECT_TRUE(JsonSchema::compile(J("{}")).validate(deep).valid);

  // A schema nested deeper than the compile limit.
  Json deep_schema = J("{}");
  // Twice kSchemaMaxDepth nested not keywords go past the compile limit.
  for (int i = 0; i < 2 * kSchemaMaxDepth; ++i) deep_schema = Json{{"not", std::move(deep_schema)}};
  EXPECT_THROW(JsonSchema::compile(deep_schema), SchemaError);
}

// Runs `f` on a thread with a 256 KiB stack, the size of small worker pools
// (eight times that under AddressSanitizer, whose red zones make frames
// several times larger).
void on_small_stack(void (*f)()) {
#if defined(__SANITIZE_ADDRESS__)
  constexpr size_t kStack = 8 * 256 * 1024;
#else
  constexpr size_t kStack = 256 * 1024;
#endif
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // If setting the size fails, the ASSERT returns before any thread starts.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, kStack), 0);
  pthread_t thread;
  // A lambda without captures converts to the start routine pthread_create takes; the test body
  // arrives through the void* argument and is cast back.
  auto body = [](void* arg) -> void* {
    reinterpret_cast<void (*)()>(arg)();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, body, reinterpret_cast<void*>(f)), 0);
  // Joining waits for the body, so its assertions finish before the test ends.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// Each loop reaches the same value again, through allOf, through anyOf and not, or through if, so
// validation must stop with the self-application message. The tree schema below recurses through
// both items and additionalProperties.
TEST(JsonSchema, SelfReferenceAndDepthAreSafeOnA256KiBStack) {
  on_small_stack([] {
    const char* loops[] = {
        R"({"allOf": [{"$ref": "#"}]})",
        R"({"anyOf": [{"$ref": "#/definitions/a"}], "definitions": {"a": {"not": {"$ref": "#"}}}})",
        R"({"properties": {"x": {"$ref": "#/definitions/n"}}, "definitions": {"n": {"if": {"$ref": "#/definitions/n"}}}})",
    };
    for (const char* text : loops) {
      SCOPED_TRACE(text);
      JsonSchema loop = JsonSchema::compile(J(text));
      try {
        loop.validate(J(R"({"x": [1]})"));
        ADD_FAILURE() << "no error";
      } catch (const SchemaError& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr("applies a schema to the same value again"));
      }
    }
    // Progress through the value is no cycle: as deep as the reader admits.
    JsonSchema tree = JsonSchema::compile(J(R"({"type": ["array", "object"], "items": {"$ref": "#"},
        "additionalProperties": {"$ref": "#"}})"));
    std::string deep;
    // Each [{"k": pair adds two levels and the innermost [] adds one more, so kJsonMaxDepth / 2 -
    // 1 pairs stay within the reader's limit; if the limit were 64, 31 pairs would give 63 levels.
    for (int i = 0; i < kJsonMaxDepth / 2 - 1; ++i) deep += "[{\"k\": ";
    deep += "[]";
    for (int i = 0; i < kJsonMaxDepth / 2 - 1; ++i) deep += "}]";
    EXPECT_TRUE(tree.validate(J(deep)).valid);
    // Deeper values built in code, and deep schemas against the meta-schema.
    Json deeper = Json::array();
    for (int i = 0; i < 5000; ++i) deeper = Json{{"k", Json::array({std::move(deeper)})}};
    // 5000 levels built in code, past what the reader accepts, must throw rather than overflow
    // this stack.
    EXPECT_THROW(tree.validate(deeper), SchemaError);
    Json deep_schema = J("{}");
    // 2000 nested properties must fail the meta-schema check with SchemaError, not overflow this
    // stack.
    for (int i = 0; i < 2000; ++i) deep_schema = Json{{"properties", {{"a", std::move(deep_schema)}}}};
    EXPECT_THROW(check_schema(deep_schema), SchemaError);
  });
}

TEST(JsonSchema, PatternLimitIsAnErrorNotAVerdict) {
  // Nested quantifiers make a failing match backtrack heavily. Four a's match at once, while 40
  // a's followed by ! must hit the engine's limit, which comes out as RegexError rather than an
  // invalid verdict.
  JsonSchema schema = JsonSchema::compile(J(R"({"pattern": "^(a+)+$"})"));
  EXPECT_TRUE(schema.validate(Json("aaaa")).valid);
  EXPECT_THROW(schema.validate(Json(std::string(40, 'a') + "!")), RegexError);
}

TEST(JsonSchema, CheckSchemaUsesTheEmbeddedMetaSchema) {
  // The embedded meta-schema passes its own check, and so does the boolean schema true.
  EXPECT_NO_THROW(check_schema(draft07_meta_schema()));
  EXPECT_NO_THROW(check_schema(tool_call_schema()));
  EXPECT_NO_THROW(check_schema(Json(true)));
  // Each breaks the meta-schema: an unknown type name, required given as a string, a negative
  // minLength, a repeated entry in a type list, enum given as a number, and a schema that is a
  // string.
  const char* bad[] = {
      R"({"type": "str"})",
      R"({"required": "name"})",
      R"({"minLength": -1})",
      R"({"properties": {"a": {"type": ["string", "string"]}}})",
      R"({"definitions": {"x": {"enum": 3}}})",
      R"("object")",
  };
  for (const char* s : bad) {
    SCOPED_TRACE(s);
    EXPECT_THROW(check_schema(J(s)), SchemaError);
  }
  try {
    check_schema(J(R"({"properties": {"a": {"maxItems": "2"}}})"));
    FAIL() << "no error";
  } catch (const SchemaError& e) {
    // Meta-schema errors give the message, then the path into the schema in parentheses.
    EXPECT_STREQ(e.what(), "'2' is not of type 'integer' (at /properties/a/maxItems)");
  }
}

// validate_json throws SchemaValidationError, with the same message and path format, when the
// value fails. It throws SchemaError when the schema itself cannot be used, so callers can tell
// the two apart.
TEST(JsonSchema, ValidateJsonSeparatesInvalidValueFromBadSchema) {
  EXPECT_NO_THROW(validate_json(J(R"({"name": "read_file", "arguments": {"path": "x"}})"), tool_call_schema()));
  try {
    validate_json(J(R"({"name": "read_file", "arguments": {"path": 1}})"), tool_call_schema());
    FAIL() << "no error";
  } catch (const SchemaValidationError& e) {
    EXPECT_STREQ(e.what(), "1 is not of type 'string' (at /arguments/path)");
  }
  EXPECT_THROW(validate_json(J("1"), J(R"({"type": 5})")), SchemaError);
}

}  // namespace
}  // namespace tavllm
