// Tool-call argument comparison of the scorer on fuzzed JSON. Input: the
// expected value, NUL, the actual value. Neither comparison throws; both
// give the same answer twice; a value compares equal to itself as a single
// value, and as arguments when it holds no list. Single values compare the
// same both ways round. Arguments are looked up by name: the order of the
// given members does not matter, a member nobody expects changes nothing,
// and leaving out a parameter that is not optional fails the call.
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// The same value with every object's members in reverse order.
Json reversed(const Json& v) {
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& item : v) out.push_back(reversed(item));
    return out;
  }
  if (!v.is_object()) return v;
  Json out = Json::object();
  std::vector<std::pair<std::string, const Json*>> members;
  for (const auto& [key, member] : v.items()) members.emplace_back(key, &member);
  for (auto it = members.rbegin(); it != members.rend(); ++it) out[it->first] = reversed(*it->second);
  return out;
}

// An expected value that lets its parameter be left out: a list of
// acceptable values that holds "".
bool optional_value(const Json& v) {
  if (!v.is_array()) return false;
  for (const auto& item : v) {
    if (item.is_string() && item.get_ref<const std::string&>().empty()) return true;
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
  FUZZ_CHECK(never_throws([&] { return BenchmarkScorer::_scalar_equal(*actual, *expected); }, input) == scalar,
             input);

  if (expected->is_object() && actual->is_object()) {
    const Json shuffled = reversed(*actual);
    FUZZ_CHECK(never_throws([&] { return scorer._compare_args(*expected, shuffled); }, input) == args,
               "member order changed the answer: " + std::string(input));
    Json extra = *actual;
    std::string name = "unexpected";
    while (expected->contains(name) || extra.contains(name)) name += "_";
    extra[name] = 1;
    FUZZ_CHECK(never_throws([&] { return scorer._compare_args(*expected, extra); }, input) == args,
               "an unexpected member changed the answer: " + std::string(input));
    for (const auto& [key, value] : expected->items()) {
      if (optional_value(value) || !actual->contains(key)) continue;
      Json missing = *actual;
      missing.erase(key);
      FUZZ_CHECK(!never_throws([&] { return scorer._compare_args(*expected, missing); }, input),
                 "a required parameter left out passed: " + key + " in " + std::string(input));
    }
  }

  for (const Json* v : {&*expected, &*actual}) {
    FUZZ_CHECK(never_throws([&] { return BenchmarkScorer::_scalar_equal(*v, *v); }, input), dump_json(*v));
    if (!holds_list(*v)) {
      FUZZ_CHECK(never_throws([&] { return scorer._compare_args(*v, *v); }, input), dump_json(*v));
    }
  }
  return 0;
}
