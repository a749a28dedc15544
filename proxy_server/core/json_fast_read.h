// Internal to core: the fast path of parse_json.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/json.h"

namespace tavllm::json_detail {

// Reads one JSON value from the start of `text` (leading white space
// allowed) with the rules of parse_json, except that it neither refuses a
// byte-order mark nor looks past the value. On success stores the value in
// `out`, the offset just after the value in `end`, and returns true. Returns
// false for anything it does not accept (malformed text, nesting deeper than
// kJsonMaxDepth); the caller then reads the text again with the reader that
// explains the error. Never accepts text that parse_json refuses.
bool fast_read_json(std::string_view text, Json& out, std::size_t& end);

}  // namespace tavllm::json_detail
