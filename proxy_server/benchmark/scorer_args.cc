// Tool-call argument comparison.
#include "benchmark/scorer.h"

#include <cmath>
#include <compare>
#include <optional>
#include <string>
#include <utility>

#include "core/number_text.h"
#include "core/text.h"

namespace tavllm::benchmark {
namespace {

// Numbers in these rules include booleans (as 1 and 0) and big integers.
bool is_number(const Json& v) { return is_json_number(v) || v.is_boolean(); }
bool is_integer(const Json& v) { return is_json_integer(v) || v.is_boolean(); }

const Json& as_number(const Json& v) {
  static const Json* const kZero = new Json(0);
  static const Json* const kOne = new Json(1);
  return v.is_boolean() ? (v.get<bool>() ? *kOne : *kZero) : v;
}

bool exactly_equal(const Json& e, const Json& a) {
  return compare_json_numbers(e, a) == std::partial_ordering::equivalent;
}

// |e - a| strictly below the absolute tolerance, the difference taken
// exactly: two integers, and an integer against a whole float, differ by a
// whole number, so they are close only when equal (distinct integers never
// match, 2^64 + 1 does not match 2.0**64, whatever their nearest doubles).
// NaN and infinities equal nothing (their difference is NaN or not below the
// tolerance).
bool numbers_close(const Json& expected, const Json& actual) {
  const Json& e = as_number(expected);
  const Json& a = as_number(actual);
  const bool e_int = is_json_integer(e);
  const bool a_int = is_json_integer(a);
  if (e_int && a_int) return exactly_equal(e, a);
  if (e_int != a_int) {
    const double f = json_number_as_double(e_int ? a : e);
    if (std::isfinite(f) && std::trunc(f) == f) return exactly_equal(e, a);
  }
  // Otherwise a float here has a fraction (so it is below 2^52) or is not
  // finite: an integer within the tolerance of it converts to double exactly.
  return std::fabs(json_number_as_double(e) - json_number_as_double(a)) < 1e-9;
}

// A text read as an integer, exactly at any size; nullopt when it is none.
std::optional<Json> read_integer(const std::string& text) {
  const auto digits = text::read_int_digits(text);
  if (!digits) return std::nullopt;
  return json_integer(*digits);
}

// A text read as a number to compare with the number `other`: against an
// integer (or a boolean) an integer text reads exactly, as two integers
// compare; anything else reads as a float.
std::optional<Json> read_number(const std::string& text, const Json& other) {
  if (is_integer(other)) {
    if (auto exact = read_integer(text)) return exact;
  }
  if (const auto read = text::read_float(text)) return Json(*read);
  return std::nullopt;
}

bool texts_equal(std::string_view a, std::string_view b) {
  return text::to_lower(text::trim(a)) == text::to_lower(text::trim(b));
}

std::string form(const Json& v) { return text_form(v); }

bool all_records(const Json& list) {
  for (const auto& v : list) {
    if (!v.is_object()) return false;
  }
  return true;  // an empty list counts as all records
}

bool acceptable(const Json& options, const Json& actual) {
  for (const auto& option : options) {
    if (BenchmarkScorer::_scalar_equal(option, actual)) return true;
  }
  return false;
}

bool is_empty_text(const Json& v) { return v.is_string() && v.get_ref<const std::string&>().empty(); }

// A parameter that may be left out: its acceptable values include "". The
// function-calling loader stores a lone acceptable value without its list,
// so there [""] arrives as "" and counts the same (options); anywhere else a
// lone "" is the literal empty text.
bool optional_parameter(const Json& expected_value, const CompareArgsOptions& options) {
  if (is_empty_text(expected_value)) return options.lone_empty_text_optional;
  if (!expected_value.is_array()) return false;
  for (const auto& v : expected_value) {
    if (is_empty_text(v)) return true;
  }
  return false;
}

}  // namespace

bool BenchmarkScorer::_scalar_equal(const Json& expected, const Json& actual) {
  if (expected.is_null()) return actual.is_null();
  if (actual.is_null()) return false;
  if (expected.is_boolean() && actual.is_boolean()) return expected.get<bool>() == actual.get<bool>();
  if (is_number(expected) && is_number(actual)) return numbers_close(expected, actual);
  if (is_number(expected) && actual.is_string()) {
    const auto& a = actual.get_ref<const std::string&>();
    if (const auto read = read_number(a, expected)) return numbers_close(expected, *read);
    return texts_equal(form(expected), a);
  }
  if (expected.is_string() && is_number(actual)) {
    const auto& e = expected.get_ref<const std::string&>();
    if (const auto read = read_number(e, actual)) return numbers_close(*read, actual);
    return texts_equal(e, form(actual));
  }
  return texts_equal(form(expected), form(actual));
}

bool BenchmarkScorer::_compare_args(const Json& expected, const Json& actual,
                                    const CompareArgsOptions& options) const {
  if (!expected.is_object() || !actual.is_object()) {
    return json_equal(expected, actual, {.bools_as_numbers = true});
  }
  for (const auto& [key, expected_value] : expected.items()) {
    if (!actual.contains(key) && !optional_parameter(expected_value, options)) return false;
  }
  for (const auto& [key, expected_value] : expected.items()) {
    const auto it = actual.find(key);
    if (it == actual.end()) continue;  // an optional parameter left out
    const Json& given = *it;
    if (expected_value.is_array() && !(given.is_array() && all_records(expected_value))) {
      if (!acceptable(expected_value, given)) return false;
      continue;
    }
    Json converted;
    const Json* value = &given;
    if (expected_value.is_string() && is_number(given)) {
      converted = form(given);
      value = &converted;
    } else if (is_number(expected_value) && given.is_string()) {
      const auto& text = given.get_ref<const std::string&>();
      if (expected_value.is_number_float()) {
        if (const auto read = text::read_float(text)) {
          converted = *read;
          value = &converted;
        }
      } else if (auto read = read_integer(text)) {
        converted = std::move(*read);
        value = &converted;
      }
    }
    bool passed;
    if (expected_value.is_object() && value->is_object()) {
      passed = _compare_args(expected_value, *value, options);
    } else if (expected_value.is_array() && value->is_array()) {
      passed = expected_value.size() == value->size();
      for (size_t i = 0; passed && i < expected_value.size(); ++i) {
        passed = _compare_args(expected_value[i], (*value)[i], options);
      }
    } else {
      passed = _scalar_equal(expected_value, *value);
    }
    if (!passed) return false;
  }
  return true;
}

}  // namespace tavllm::benchmark
