// Request bodies sent compressed (Content-Encoding).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tavllm::app {

// Undoes the `codings` of `body`, applied in the order listed: "gzip" and
// "x-gzip" (one or more gzip members, decoded in sequence), "deflate" (one
// zlib stream), "br" (one Brotli stream), "identity". Throws ApiError: 415
// for a coding it does not know, 400 for data that does not decode (bytes
// after the last member or stream included), 413 when the body, decoded or
// not, passes `max_bytes`, decided as soon as a decoder's output passes it
// (so a small bomb costs at most that much). Output of exactly `max_bytes`
// is taken, whatever follows it that adds nothing (a stream's end, empty
// gzip members); with `max_bytes` 0, only an empty result is.
std::string decode_content(std::string body, const std::vector<std::string>& codings, size_t max_bytes);

}  // namespace tavllm::app
