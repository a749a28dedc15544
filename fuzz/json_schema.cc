// JsonSchema compile and validate, schema and instance fuzzed. Input: schema
// JSON, NUL, instance JSON. A schema is refused only with SchemaError, a
// validation fails only with SchemaError or RegexError; validation is
// deterministic, agrees with validate_at(""), is negated by "not", and every
// value satisfies {"const": value} and {"enum": [value]}.
#include <optional>
#include <string>

#include "core/json.h"
#include "core/json_schema.h"
#include "support/fuzz_support.h"

using namespace tavllm;

namespace {

// nullopt when validation raised one of its documented errors.
std::optional<ValidationResult> validate(const JsonSchema& schema, const Json& value,
                                         std::string_view context) {
  return fuzz::expect_errors<SchemaError, RegexError>("validate", context, [&] { return schema.validate(value); });
}

std::optional<JsonSchema> compile(const Json& schema, std::string_view context) {
  return fuzz::expect_errors<SchemaError>("compile", context, [&] { return JsonSchema::compile(schema); });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  const auto parts = fuzz::split_input(input, 2);
  const std::optional<Json> schema_json = try_parse_json(parts[0]);
  const std::optional<Json> instance = try_parse_json(parts[1]);
  if (!schema_json || !instance) return 0;

  try {
    check_schema(*schema_json);
  } catch (const SchemaError&) {
  } catch (const RegexError&) {
  } catch (const Error& e) {
    fuzz::fail(std::string("check_schema threw ") + e.kind(), input);
  } catch (...) {
    fuzz::fail_on_foreign_exception();
  }

  const std::optional<JsonSchema> schema = compile(*schema_json, input);
  if (schema) {
    const auto first = validate(*schema, *instance, input);
    if (first) {
      FUZZ_CHECK(validate(*schema, *instance, input) == first, input);
      if (!first->valid) {
        FUZZ_CHECK(!first->message.empty(), input);
        FUZZ_CHECK(first->path.empty() || first->path[0] == '/', first->path);
      }
      std::optional<ValidationResult> at;
      try {
        at = schema->validate_at("", *instance);
      } catch (...) {
        fuzz::fail("validate_at(\"\") threw where validate did not", input);
      }
      FUZZ_CHECK(at == first, input);

      // Wrapping moves the root, so only schemas without references are
      // comparable; one level deeper may also pass the nesting limit.
      if (dump_json(*schema_json).find("$ref") == std::string::npos) {
        if (const auto negated = compile(Json{{"not", *schema_json}}, input)) {
          const auto opposite = validate(*negated, *instance, input);
          FUZZ_CHECK(!opposite || opposite->valid != first->valid, input);
        }
      }
    }
  }

  for (const Json& own : {Json{{"const", *instance}}, Json{{"enum", Json::array({*instance})}}}) {
    const std::optional<JsonSchema> exact = compile(own, input);
    FUZZ_CHECK(exact.has_value(), input);
    const auto result = validate(*exact, *instance, input);
    FUZZ_CHECK(result && result->valid, input);
  }
  return 0;
}
