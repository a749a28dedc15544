// Tool-call argument comparison of the scorer on fuzzed JSON. Input: the
// expected value, NUL, the actual value. Neither comparison throws; both
// give the same answer twice; a value compares equal to itself as a single
// value, and as arguments when it holds no list.
#include <optional>
#include <string>

#include "benchmark/scorer.h"
#include "core/json.h"
#include "support/fuzz_support.h"

using namespace tavllm;
using benchmark::BenchmarkScorer;

namespace {

bool holds_list(const Json& v) {
  if (v.is_array()) return true;
  if (v.is_object()) {
    for (const auto& [key, member] : v.items()) {
      if (holds_list(member)) return true;
    }
  }
  return false;
}

template <typename Fn>
bool never_throws(Fn&& fn, std::string_view context) {
  try {
    return fn();
  } catch (...) {
    fuzz::fail("an argument comparison threw", context);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  const auto parts = fuzz::split_input(input, 2);
  const std::optional<Json> expected = try_parse_json(parts[0]);
  const std::optional<Json> actual = try_parse_json(parts[1]);
  if (!expected || !actual) return 0;
  const BenchmarkScorer scorer;

  const bool args = never_throws([&] { return scorer._compare_args(*expected, *actual); }, input);
  FUZZ_CHECK(never_throws([&] { return scorer._compare_args(*expected, *actual); }, input) == args, input);
  const bool scalar = never_throws([&] { return BenchmarkScorer::_scalar_equal(*expected, *actual); }, input);
  FUZZ_CHECK(never_throws([&] { return BenchmarkScorer::_scalar_equal(*expected, *actual); }, input) == scalar,
             input);
  (void)never_throws([&] { return scorer._compare_args(*actual, *expected); }, input);

  for (const Json* v : {&*expected, &*actual}) {
    FUZZ_CHECK(never_throws([&] { return BenchmarkScorer::_scalar_equal(*v, *v); }, input), dump_json(*v));
    if (!holds_list(*v)) {
      FUZZ_CHECK(never_throws([&] { return scorer._compare_args(*v, *v); }, input), dump_json(*v));
    }
  }
  return 0;
}
