// Integers beyond 64 bits in templates.
//
// Python's int has no bound. The engine computes with int64_t and keeps any
// integer outside that range as a big integer (Value::is_big_int): its exact
// digits, as the core keeps them in Json (core/json.h). A big integer
// prints, converts to text and JSON, compares (with ints, floats and other
// big integers), hashes and tests (`is integer`, `is number`) exactly as
// Python's int does. Its arithmetic is exact as long as the operands and the
// result fit a signed 128-bit integer, -2^127 to 2^127 - 1 (and // or % of
// any big integer by an int64_t); beyond that it is an OverflowError, never
// other digits.
//
// Pure functions over template values; they throw the engine's value errors
// (OverflowError, ValueError, ArithmeticError).
#pragma once

#include <compare>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "promptcraft/jinja/ast.h"
#include "promptcraft/jinja/value.h"

namespace tavllm::jinja {

using int128 = __int128;

// Most decimal digits of an integer read from text or another base: the
// JSON reader's limit (Python's default for int and str conversions).
inline constexpr size_t kMaxIntegerDigits = kJsonMaxIntegerDigits;

// The integer "[-]digits" (decimal, leading zeros allowed): an int when it
// fits int64_t, else a big integer. ValueError for other text and for more
// than kMaxIntegerDigits digits.
Value integer_value(std::string_view decimal);
Value integer_value(int128 v);

// The exact integer of a whole double (1e19 -> 10000000000000000000).
// REQUIRES: std::isfinite(whole) and whole is integral.
Value integer_of_whole_double(double whole);

// The decimal digits of `digits` (no sign, prefix or underscore; each a
// digit of `base`, 2..36). OverflowError when the value has more than
// kMaxIntegerDigits decimal digits.
std::string decimal_from_base(std::string_view digits, int base);

// Sign and magnitude of an integer (int, bool or big) in base 2, 8, 10 or
// 16 (hex letters upper-case with `upper`).
struct IntegerText {
  bool negative = false;
  std::string magnitude;
};
IntegerText integer_text(const Value& v, int base, bool upper = false);

// An int, bool or big integer within [-2^127, 2^127); nullopt otherwise.
std::optional<int128> int128_of(const Value& v);

// Python's exact order of two numbers of any kinds (ints and floats compare
// by exact value: 2**53 + 1 != 2.0**53). NaN is unordered.
// REQUIRES: a.is_number() && b.is_number().
std::partial_ordering compare_numbers(const Value& a, const Value& b);

// Python's a / b of two integers: the correctly rounded quotient.
// REQUIRES: b != 0.
double integer_true_divide(int128 a, int128 b);

// Python's a op b (op one of + - * / // % **) of two integers (int, bool or
// big) of which one is big, or whose int64_t result overflowed. A negative
// exponent is not handled here (Python computes it in floats).
Value integer_binary_op(Op op, const Value& a, const Value& b);

// Python's error for a big integer where a size or an index is wanted.
[[noreturn]] void throw_index_overflow();

}  // namespace tavllm::jinja
