// Lenient base64 decoding of any text: encoding and decoding round-trip any
// bytes, and what decodes once re-encodes to text that decodes the same.
#include <optional>
#include <string>

#include "core/encoding.h"
#include "support/fuzz_support.h"

using namespace tavllm;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  const std::string encoded = encoding::base64_encode(input);
  FUZZ_CHECK(encoded.size() == (input.size() + 2) / 3 * 4, input);
  FUZZ_CHECK(encoding::base64_decode(encoded) == std::optional<std::string>(input), input);

  const std::optional<std::string> decoded = encoding::base64_decode(input);
  if (decoded) {
    FUZZ_CHECK(decoded->size() <= input.size() * 3 / 4, input);
    FUZZ_CHECK(encoding::base64_decode(encoding::base64_encode(*decoded)) == decoded, input);
  }
  return 0;
}
