// JSON Schema (draft-07) validation over tavllm::Json.
//
// A schema is compiled once into a graph of nodes and then validates any
// number of values. Supported: boolean schemas, type (name or list;
// "integer" is any number without a fraction), enum, const, properties,
// patternProperties, additionalProperties, required, allOf, anyOf, oneOf, not,
// if/then/else, items (schema or list), additionalItems, contains, minItems,
// maxItems, uniqueItems, minLength/maxLength (code points), pattern (search
// semantics, PCRE2 through re::Regex), minimum, maximum, exclusiveMinimum,
// exclusiveMaximum, multipleOf (decided exactly on the decimal numbers as
// written: 19.99 is a multiple of 0.01, 0.075 is not; a float stands for
// its shortest round-trip decimal), minProperties, maxProperties, propertyNames,
// dependencies, definitions and local "$ref" (JSON pointers, "#"). A "$ref"
// to the draft-07 meta-schema URI resolves to the embedded meta-schema.
// Siblings of "$ref" are ignored, as draft-07 says; "format" and other
// annotations are ignored. Equality (enum, const, uniqueItems) is json_equal.
// Big integers (core/json.h) are integers and numbers, compared exactly.
//
// Errors, and how they differ from an invalid value:
//   - SchemaError: the schema cannot be used (a remote or unresolvable $ref, a
//     $ref cycle that never reaches a schema, a keyword whose value has the
//     wrong shape, a pattern that does not compile, nesting beyond the
//     limits below, or, from check_schema, a schema the meta-schema refuses);
//   - RegexError: a pattern hit PCRE2's match or depth limit while validating;
//   - SchemaError from validate(): a "$ref" cycle that applies a schema to
//     the same value without end, or nesting beyond kValidationMaxDepth;
//   - an invalid value is never an error: validate() reports it in its result.
//
// Thread safety: a compiled JsonSchema is immutable; validate() may run on
// any number of threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "core/json.h"

namespace tavllm {

class SchemaError : public Error {
 public:
  explicit SchemaError(const std::string& message) : Error(message) {}
  ~SchemaError() override;
  const char* kind() const noexcept override { return "SchemaError"; }
};

// The identifier of the draft-07 meta-schema, as schemas name it in "$schema".
inline constexpr std::string_view kDraft07SchemaUri = "http://json-schema.org/draft-07/schema#";

// Outcome of one validation. When `valid` is false, `message` describes the
// first violation found and `path` is the JSON pointer (RFC 6901) of the
// offending place in the value ("" for the value itself).
struct ValidationResult {
  bool valid = true;
  std::string message;
  std::string path;

  bool operator==(const ValidationResult&) const = default;
};

// Limits that keep hostile schemas and values from exhausting the stack.
// Schema objects nested deeper than this are refused by compile().
inline constexpr int kSchemaMaxDepth = 256;
// validate() refuses (SchemaError) to descend further than this many schema
// applications in one chain (following a "$ref" is not one), which keeps it
// within a 256 KiB thread stack. A value nested as deeply as parse_json
// admits, under a schema that applies one subschema per level, stays well
// inside the limit. A "$ref" that comes back to the schema it is applying,
// with the same value (e.g. {"allOf": [{"$ref": "#"}]}), is refused at once
// as a cycle (SchemaError).
inline constexpr int kValidationMaxDepth = 400;

class JsonSchema {
 public:
  // Compiles `schema` (an object or a boolean). The schema is copied; the
  // argument may be dropped afterwards. Throws SchemaError (see file comment).
  // Does not check the schema against the meta-schema: call check_schema
  // first when the schema comes from outside.
  static JsonSchema compile(const Json& schema);

  JsonSchema(JsonSchema&&) noexcept;
  JsonSchema& operator=(JsonSchema&&) noexcept;
  JsonSchema(const JsonSchema&) = delete;
  JsonSchema& operator=(const JsonSchema&) = delete;
  ~JsonSchema();

  // Validates `value` against the whole schema.
  // Throws RegexError (pattern limits) or SchemaError (kValidationMaxDepth).
  ValidationResult validate(const Json& value) const;

  // Validates `value` against the subschema at JSON pointer `pointer` of the
  // compiled schema ("" is the root, "/definitions/x" a definition). The
  // pointer uses RFC 6901 escapes, not URI fragment encoding. Throws
  // SchemaError when nothing usable as a schema stands there.
  ValidationResult validate_at(std::string_view pointer, const Json& value) const;

  // The schema as compiled (a copy of the argument of compile()).
  const Json& document() const;

 private:
  struct Impl;
  explicit JsonSchema(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Checks `schema` against the embedded draft-07 meta-schema. Throws
// SchemaError whose message names the violation and its place in the schema.
void check_schema(const Json& schema);

// One reference token of a JSON pointer: "~" written "~0", "/" written "~1".
std::string escape_pointer_token(std::string_view token);

// check_schema, compile and validate in one step, for callers that validate a
// value once: throws SchemaError for an unusable schema and
// SchemaValidationError (message: the violation and its path) for a value
// that does not satisfy it.
void validate_json(const Json& value, const Json& schema);

// The embedded draft-07 meta-schema as a parsed value (built once).
const Json& draft07_meta_schema();

}  // namespace tavllm
