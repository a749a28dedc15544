// repair_json guided by a fuzzed schema. Input: schema JSON, NUL, text.
// Never throws whatever the schema; a schema never makes a repair fail that
// succeeds without one; what it returns is strict JSON (an object or an
// array) that a second repair with the same schema leaves unchanged; strict
// JSON (an object or an array) that already satisfies the schema comes back
// unchanged, member order included.
#include <optional>
#include <string>

#include "core/json.h"
#include "core/json_repair.h"
#include "core/json_schema.h"
#include "support/fuzz_support.h"

using namespace tavllm;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_logs();
  return 0;
}

namespace {

// Whether `value` satisfies `schema`; false when the schema cannot be used.
bool satisfies(const Json& schema, const Json& value) {
  std::optional<bool> valid = fuzz::expect_errors<Error>("JsonSchema", dump_json(schema), [&] {
    return JsonSchema::compile(schema).validate(value).valid;
  });
  return valid.value_or(false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto parts = fuzz::split_input(fuzz::as_text(data, size), 2);
  const std::optional<Json> schema = try_parse_json(parts[0]);
  if (!schema) return 0;
  const std::string_view text = parts[1];

  std::optional<std::string> repaired;
  try {
    repaired = repair_json(text, &*schema);
  } catch (...) {
    fuzz::fail("repair_json with a schema threw", std::string(parts[0]) + " | " + std::string(text));
  }
  if (!repaired) {
    // The schema may only steer a repair, not make one fail.
    FUZZ_CHECK(!repair_json(text).has_value(), text);
    return 0;
  }
  // Valid JSON that the schema accepts is left as it is: guidance only
  // changes what the schema refuses.
  const std::optional<Json> strict = try_parse_json(text);
  if (strict && (strict->is_object() || strict->is_array()) && satisfies(*schema, *strict)) {
    FUZZ_CHECK(*repaired == dump_json(*strict), std::string(parts[0]) + " | " + std::string(text) + " -> " + *repaired);
  }
  const std::optional<Json> value = try_parse_json(*repaired);
  FUZZ_CHECK(value.has_value(), *repaired);
  FUZZ_CHECK(value->is_object() || value->is_array(), *repaired);
  FUZZ_CHECK(*repaired == dump_json(*value), *repaired);
  const std::optional<std::string> again = repair_json(*repaired, &*schema);
  FUZZ_CHECK(again && *again == *repaired, *repaired);
  return 0;
}
