// repair_json without a schema: never throws; what it returns is strict JSON
// that repairing again leaves unchanged; strict JSON holding an object or an
// array comes back as the same value.
#include <optional>
#include <string>

#include "core/json.h"
#include "core/json_repair.h"
#include "support/fuzz_support.h"

using namespace tavllm;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  std::optional<std::string> repaired;
  try {
    repaired = repair_json(text);
  } catch (...) {
    fuzz::fail("repair_json threw", text);
  }

  const std::optional<Json> strict = try_parse_json(text);
  if (strict && (strict->is_object() || strict->is_array())) {
    FUZZ_CHECK(repaired.has_value(), text);
    const std::optional<Json> got = try_parse_json(*repaired);
    FUZZ_CHECK(got && json_equal(*got, *strict), *repaired);
  }
  if (!repaired) return 0;

  const std::optional<Json> value = try_parse_json(*repaired);
  FUZZ_CHECK(value.has_value(), *repaired);
  FUZZ_CHECK(value->is_object() || value->is_array(), *repaired);
  FUZZ_CHECK(*repaired == dump_json(*value), *repaired);
  const std::optional<std::string> again = repair_json(*repaired);
  FUZZ_CHECK(again && *again == *repaired, *repaired);
  return 0;
}
