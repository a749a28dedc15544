// SHA-256 of a text as lower-case hex, for pinning long constant texts.
#pragma once

#include <openssl/sha.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace tavllm::testing {

inline std::string sha256_hex(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::string hex;
  char byte[3];
  for (unsigned char b : digest) {
    std::snprintf(byte, sizeof byte, "%02x", b);
    hex += byte;
  }
  return hex;
}

}  // namespace tavllm::testing
