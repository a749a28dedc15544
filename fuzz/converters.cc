// Benchmark item conversion on fuzzed items. Input: the dataset name, NUL,
// the item as JSON. Failures are TypeError, NotFoundError or ValueError; the
// item is left unchanged; the converted item is an object that writes and
// reads back equal, and converting twice gives the same value.
#include <optional>
#include <string>

#include "benchmark/converters.h"
#include "core/errors.h"
#include "core/json.h"
#include "support/fuzz_support.h"

using namespace tavllm;

namespace {

std::optional<Json> convert(std::string_view name, const Json& item, std::string_view context) {
  return fuzz::expect_errors<TypeError, NotFoundError, ValueError>(
      "convert_item", context, [&] { return benchmark::convert_item(name, item); });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  const auto parts = fuzz::split_input(input, 2);
  const std::optional<Json> item = try_parse_json(parts[1]);
  if (!item) return 0;
  const Json before = *item;

  const std::optional<Json> converted = convert(parts[0], *item, input);
  FUZZ_CHECK(*item == before, input);
  if (!converted) return 0;
  FUZZ_CHECK(converted->is_object(), input);
  const std::optional<Json> back = try_parse_json(dump_json(*converted));
  FUZZ_CHECK(back && json_equal(*back, *converted), input);
  FUZZ_CHECK(convert(parts[0], *item, input) == converted, input);
  return 0;
}
