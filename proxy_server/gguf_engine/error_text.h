// Texts of llama.cpp's failures, bounded before they become our errors.
//
// What llama.cpp throws can be as large as what a chat template makes: a
// template's raise_exception fails the render with a text as long as the
// render's bounds let it grow (hundreds of MB). Such a text is cut before it
// is copied into a ValueError (and from there into an HTTP answer, a
// streamed error event or a log line).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavllm::gguf {

// How many code points of a failure's text are kept.
inline constexpr size_t kFailureTextLimit = 4096;

// `text` as valid UTF-8 (ill-formed bytes repaired as
// text::decode_utf8_replace does) when it has at most kFailureTextLimit code
// points; else its first kFailureTextLimit code points, so repaired, followed
// by " [... N more bytes cut]", N being the bytes of `text` after them (the
// mark llama.cpp's Jinja engine puts on a raised text it cuts). An invalid
// byte counts as one code point. Reads and copies no more of `text` than
// what is kept.
std::string bounded_failure_text(std::string_view text);

}  // namespace tavllm::gguf
