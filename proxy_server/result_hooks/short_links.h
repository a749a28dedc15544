// Short links for result URLs: the front end's base address, "/r/" and an
// 8-digit lower-case hexadecimal code, resolved back by the front end's
// redirect endpoint through get_url().
//
// The base address and the code-to-URL store are process-wide; the store is
// unbounded and lives until the process ends. One URL always keeps one code:
// the code is the first 8 hex digits of the MD5 digest of the URL's UTF-8
// bytes, unless that code already belongs to a different URL; then further
// candidates derived from the URL alone are tried in a fixed order until one
// is free or already holds this URL. A stored entry is never overwritten, so
// a link once handed out always resolves to the URL it was made for.
//
// Thread safety: all functions may be called from any thread. The base and
// the store are guarded by one mutex held only during a single call; nothing
// is held across calls. Log lines: none.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tavllm::result_hooks {

// Replaces the process-wide base address with `base_url` normalised: all
// trailing "/" removed, and, when the result begins with "http://0.0.0.0"
// (case-sensitive), every "0.0.0.0" in it replaced by "127.0.0.1". Links
// handed out earlier keep the base they were made with.
void set_base_url(std::string_view base_url);

// Returns base + "/r/" + code for `url` (the base as of this call; "/r/" +
// code while no base has been set) and records the code's URL in the store.
// Throws RuntimeStateError only when the code function yields no usable code
// within kMaxCodeAttempts candidates (never with the default function).
std::string encode_url(std::string_view url);

// The URL stored under exactly `short_code` (no case folding, no trimming),
// or nullopt. Changes nothing.
std::optional<std::string> get_url(std::string_view short_code);

// Candidate code number `attempt` (0, 1, 2, ...) for `url`: 8 lower-case hex
// digits. It must depend on `url` and `attempt` alone. Candidate 0 is the
// first 8 hex digits of md5(url); candidate k > 0 those of md5(url + "#" + k).
using ShortCodeFunction = std::function<std::string(std::string_view url, unsigned attempt)>;
std::string default_short_code(std::string_view url, unsigned attempt);

// Candidates tried by encode_url before it gives up.
inline constexpr unsigned kMaxCodeAttempts = 1024;

// For tests: replaces the code function (an empty function restores the
// default) and returns the previous one. Codes already stored stay stored.
ShortCodeFunction set_short_code_function_for_testing(ShortCodeFunction function);

}  // namespace tavllm::result_hooks
