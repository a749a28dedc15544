// Small codecs: base64, MD5, random UUIDs, URL percent-encoding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavllm::encoding {

// Lenient base64 (standard alphabet, not URL-safe): characters outside the
// alphabet (line breaks, blanks, ...) are skipped; what remains must form
// whole groups of four with correct padding. Returns nullopt when it does not.
std::optional<std::string> base64_decode(std::string_view text);
std::string base64_encode(std::string_view bytes);

// MD5 digest as 32 lower-case hexadecimal digits.
std::string md5_hex(std::string_view bytes);

// A random (version 4) UUID as 32 lower-case hexadecimal digits, no dashes.
// Thread-safe.
std::string uuid4_hex();

// Percent-encodes every byte except the unreserved characters of RFC 3986
// (A-Z a-z 0-9 - . _ ~), for a query value or a path segment: "a/b c" gives
// "a%2Fb%20c". Hex digits are upper case.
std::string percent_encode(std::string_view bytes);

}  // namespace tavllm::encoding
