// Tool-call argument comparison.
#include "benchmark/scorer.h"

#include <cmath>
#include <variant>

#include "core/number_text.h"
#include "core/text.h"

namespace tavllm::benchmark {
namespace {

// Numbers in these rules include booleans (as 1 and 0) and big integers.
bool is_number(const Json& v) { return is_json_number(v) || v.is_boolean(); }
bool is_integer(const Json& v) { return is_json_integer(v) || v.is_boolean(); }

double as_double(const Json& v) { return v.is_boolean() ? (v.get<bool>() ? 1.0 : 0.0) : json_number_as_double(v); }

// Strictly within the absolute tolerance; two integers compare exactly, so
// distinct integers never match and nothing overflows. NaN and infinities
// equal nothing (their difference is NaN or not below the tolerance).
bool numbers_close(const Json& e, const Json& a) {
  if (is_integer(e) && is_integer(a)) return json_equal(e, a, {.bools_as_numbers = true});
  return std::fabs(as_double(e) - as_double(a)) < 1e-9;
}

bool texts_equal(std::string_view a, std::string_view b) {
  return text::to_lower(text::trim(a)) == text::to_lower(text::trim(b));
}

std::string form(const Json& v) { return text_form(v); }

Json from_reading(const text::IntReading& r) {
  return std::holds_alternative<int64_t>(r) ? Json(std::get<int64_t>(r)) : Json(std::get<double>(r));
}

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
// dataset loader stores a lone acceptable value without its list, so [""]
// arrives as "" and counts the same.
bool optional_parameter(const Json& expected_value) {
  if (is_empty_text(expected_value)) return true;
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
    if (const auto read = text::read_float(a)) return numbers_close(expected, Json(*read));
    return texts_equal(form(expected), a);
  }
  if (expected.is_string() && is_number(actual)) {
    const auto& e = expected.get_ref<const std::string&>();
    if (const auto read = text::read_float(e)) return numbers_close(Json(*read), actual);
    return texts_equal(e, form(actual));
  }
  return texts_equal(form(expected), form(actual));
}

bool BenchmarkScorer::_compare_args(const Json& expected, const Json& actual) const {
  if (!expected.is_object() || !actual.is_object()) {
    return json_equal(expected, actual, {.bools_as_numbers = true});
  }
  for (const auto& [key, expected_value] : expected.items()) {
    if (!actual.contains(key) && !optional_parameter(expected_value)) return false;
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
      } else if (const auto read = text::read_int(text)) {
        converted = from_reading(*read);
        value = &converted;
      }
    }
    bool passed;
    if (expected_value.is_object() && value->is_object()) {
      passed = _compare_args(expected_value, *value);
    } else if (expected_value.is_array() && value->is_array()) {
      passed = expected_value.size() == value->size();
      for (size_t i = 0; passed && i < expected_value.size(); ++i) {
        passed = _compare_args(expected_value[i], (*value)[i]);
      }
    } else {
      passed = _scalar_equal(expected_value, *value);
    }
    if (!passed) return false;
  }
  return true;
}

}  // namespace tavllm::benchmark
