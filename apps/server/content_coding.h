// Request bodies sent compressed (Content-Encoding).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tavllm::app {

// Undoes the `codings` of `body`, applied in the order listed ("gzip",
// "x-gzip", "deflate", "br", "identity"). Throws ApiError: 415 for a coding
// it does not know, 400 for data that does not decode, 413 as soon as the
// decoded body passes `max_bytes` (so a small bomb costs at most that much).
std::string decode_content(std::string body, const std::vector<std::string>& codings, size_t max_bytes);

}  // namespace tavllm::app
