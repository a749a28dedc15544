// parse_json on any bytes: strict reading either gives a value or a
// JsonDecodeError; a value written by dump_json reads back equal (with the
// same json_hash), and writing it again gives the same text (also sorted,
// indented and ASCII-only). A text both the stock reader and strict reading
// read nests in the value kept no deeper than the text.
#include <optional>
#include <string>

#include "core/json.h"
#include "support/fuzz_support.h"

using namespace tavllm;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  std::optional<Json> value;
  try {
    value = parse_json(text);
  } catch (const JsonDecodeError&) {
  } catch (...) {
    fuzz::fail_on_foreign_exception();
  }
  FUZZ_CHECK(try_parse_json(text).has_value() == value.has_value(), text);
  std::optional<int> depth;
  FUZZ_CHECK(fuzz::run_guarded([&] { depth = json_text_depth(text); }), text);
  if (!value) return 0;
  // The stock reader refuses numbers beyond a double's range that strict
  // reading keeps as big integers; whatever both read nests alike, but for
  // a repeated key whose earlier value nested deeper than its last: the
  // text's depth counts the value read and then replaced.
  FUZZ_CHECK(!depth || *depth >= json_depth(*value), text);

  for (const DumpOptions& options : {DumpOptions{}, DumpOptions{.indent = 2, .sort_keys = true},
                                     DumpOptions{.ensure_ascii = true, .html_safe = true}}) {
    const std::string written = dump_json(*value, options);
    std::optional<Json> back;
    try {
      back = parse_json(written);
    } catch (...) {
      fuzz::fail("written JSON does not read back", written);
    }
    FUZZ_CHECK(json_equal(*value, *back), written);
    FUZZ_CHECK(json_hash(*value) == json_hash(*back), written);  // equal values hash alike
    FUZZ_CHECK(dump_json(*back, options) == written, written);
  }
  // The text forms must not fail on any value.
  FUZZ_CHECK(fuzz::run_guarded([&] { (void)text_form(*value), (void)repr_form(*value); }), text);
  return 0;
}
