// Helpers shared by the fuzz targets.
//
// A target checks properties, not only survival: when one fails it calls
// fail(), which prints what broke and aborts, so libFuzzer records the input
// and a replay run under CTest fails. Errors of our own hierarchy
// (tavllm::Error) are the expected way to refuse bad input; any other
// exception escaping the code under test is a fault and aborts too.
//
// Inputs with several parts (a pattern and a subject, a schema and a value)
// separate them with NUL bytes: split_input(input, 3) of "a\0b\0c\0d" gives
// "a", "b" and "c\0d".
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/errors.h"

namespace tavllm::fuzz {

inline std::string_view as_text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Splits at the first `parts - 1` NUL bytes; missing parts are empty.
std::vector<std::string_view> split_input(std::string_view input, size_t parts);

// Prints "fuzz property failed: <what>" and `detail` (cut to 2,000 bytes) to
// standard error, then aborts.
[[noreturn]] void fail(std::string_view what, std::string_view detail = {});

// Whether the input comes from the replay driver (CTest's runs of the
// committed corpora) rather than libFuzzer. A property measured in CPU time,
// which a busy machine inflates, fails only under the fuzzer; a replay
// reports it and goes on, so that no test fails because the machine is busy.
bool replaying();

// Called by the replay driver before anything else.
void set_replaying();

// Aborts through fail() for an exception that is not a tavllm::Error.
// Call from a catch (...) block only.
[[noreturn]] void fail_on_foreign_exception();

// Runs `fn`. Returns true when it returned, false when it threw a
// tavllm::Error; any other exception fails the target.
template <typename Fn>
bool run_guarded(Fn&& fn) {
  try {
    fn();
    return true;
  } catch (const Error&) {
    return false;
  } catch (...) {
    fail_on_foreign_exception();
  }
}

// Runs `fn` and returns its value, or nullopt when it threw one of the error
// kinds `Expected` (the documented ways to refuse the input; `Error` admits
// them all). Any other exception fails the target: another tavllm::Error as
// "<what> threw <kind>" with `context` and its message.
template <typename... Expected, typename Fn>
auto expect_errors(std::string_view what, std::string_view context, Fn&& fn)
    -> std::optional<std::invoke_result_t<Fn>> {
  static_assert(sizeof...(Expected) > 0 && (std::is_base_of_v<Error, Expected> && ...));
  try {
    return fn();
  } catch (const Error& e) {
    if constexpr ((std::is_same_v<Expected, Error> || ...)) {
      return std::nullopt;
    } else {
      if (((dynamic_cast<const Expected*>(&e) != nullptr) || ...)) return std::nullopt;
      fail(std::string(what) + " threw " + e.kind(), std::string(context) + " : " + e.what());
    }
  } catch (...) {
    fail_on_foreign_exception();
  }
}

// Turns every logger off, so warnings about malformed input do not flood the
// fuzzer's output. Call from LLVMFuzzerInitialize.
void silence_logs();

// A directory of the target's fixed data (templates), from the build.
std::string data_path(std::string_view name);

}  // namespace tavllm::fuzz

#define FUZZ_CHECK(condition, detail)                                              \
  do {                                                                             \
    if (!(condition)) ::tavllm::fuzz::fail(#condition, (detail));                  \
  } while (false)
