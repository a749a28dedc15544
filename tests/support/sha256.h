// SHA-256 of a text as lower-case hex, for pinning long constant texts.
#pragma once

#include <string>
#include <string_view>

namespace tavllm::testing {

std::string sha256_hex(std::string_view text);

}  // namespace tavllm::testing
