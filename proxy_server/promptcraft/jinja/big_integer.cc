/*
 * Gives template integers beyond int64_t exact arithmetic, conversion and comparison. Operands are
 * brought into int128 by int128_of where they fit, computed there with overflow-checked builtins,
 * and returned through integer_value, which narrows to int64_t or goes through decimal text to a
 * big integer. Conversions between bases pass through little-endian 32-bit limbs
 * (limbs_from_digits, then digits_from_limbs). Work that grows with the digit count is charged to
 * RenderBudget before it is done, and results beyond 128 bits or kMaxIntegerDigits digits raise
 * OverflowError rather than yielding other digits.
 */
#include "promptcraft/jinja/big_integer.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/errors.h"
#include "promptcraft/jinja/budget.h"

namespace tavllm::jinja {
namespace {

using uint128 = unsigned __int128;

// Shifting the all-ones value right by one gives 2^127 - 1, and the minimum is one below its
// negation, -2^127.
constexpr int128 kInt128Max = static_cast<int128>(~uint128{0} >> 1);
constexpr int128 kInt128Min = -kInt128Max - 1;

[[noreturn]] void result_too_large() { throw OverflowError("integer result too large"); }

[[noreturn]] void operand_too_large() {
  throw OverflowError("integer too large for exact template arithmetic (beyond 128 bits)");
}

// Digits come out least significant first and are reversed at the end: 120 gives "021", returned
// as "120".
std::string uint128_digits(uint128 u) {
  if (u == 0) return "0";
  std::string out;
  while (u != 0) {
    out.push_back(static_cast<char>('0' + static_cast<int>(u % 10)));
    u /= 10;
  }
  return {out.rbegin(), out.rend()};
}

// Letters in either case count from 10 ('b' and 'B' are both 11), for bases up to 36; any other
// character gives 99.
int digit_of(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// Little-endian 32-bit limbs of the number `digits` in `base`.
std::vector<uint32_t> limbs_from_digits(std::string_view digits, int base) {
  // Each digit multiplies the whole number by `base` and adds itself: the carry starts as the
  // digit and ripples up through the limbs, and a carry left at the top becomes a new limb.
  // Leading zeros leave the vector empty, so "0" gives no limbs.
  std::vector<uint32_t> limbs;
  for (char c : digits) {
    uint64_t carry = static_cast<uint64_t>(digit_of(c));
    for (auto& limb : limbs) {
      const uint64_t x = static_cast<uint64_t>(limb) * static_cast<uint64_t>(base) + carry;
      limb = static_cast<uint32_t>(x);
      carry = x >> 32;
    }
    if (carry != 0) limbs.push_back(static_cast<uint32_t>(carry));
  }
  return limbs;
}

// The digits of `limbs` (consumed) in `base`, most significant first.
std::string digits_from_limbs(std::vector<uint32_t> limbs, int base, bool upper) {
  const char* set = upper ? "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ" : "0123456789abcdefghijklmnopqrstuvwxyz";
  // Divides by base^per_chunk (below 2^32) and writes per_chunk digits at a time.
  int per_chunk = 1;
  uint64_t chunk = static_cast<uint64_t>(base);
  // Grows chunk to the largest power of base not above UINT32_MAX, so (rem << 32) | limb below
  // always fits 64 bits: base 10 gives 10^9 and 9 digits per chunk, base 16 gives 16^7 and 7.
  while (chunk * static_cast<uint64_t>(base) <= UINT32_MAX) {
    chunk *= static_cast<uint64_t>(base);
    ++per_chunk;
  }
  std::string reversed;
  while (!limbs.empty() && limbs.back() == 0) limbs.pop_back();
  while (!limbs.empty()) {
    uint64_t rem = 0;
    // Divides the whole number by chunk from the top limb down, carrying each remainder into the
    // upper half of the next limb's dividend.
    for (size_t i = limbs.size(); i-- > 0;) {
      const uint64_t x = (rem << 32) | limbs[i];
      limbs[i] = static_cast<uint32_t>(x / chunk);
      rem = x % chunk;
    }
    while (!limbs.empty() && limbs.back() == 0) limbs.pop_back();
    // Inner chunks write all per_chunk digits, zeros included; the last chunk stops once both rem
    // and the limbs are exhausted, so no leading zeros appear.
    for (int k = 0; k < per_chunk && (rem != 0 || !limbs.empty()); ++k) {
      reversed.push_back(set[rem % static_cast<uint64_t>(base)]);
      rem /= static_cast<uint64_t>(base);
    }
  }
  if (reversed.empty()) return "0";
  return {reversed.rbegin(), reversed.rend()};
}

// "[-]digits" of a big integer's number.
std::string_view big_text(const Json& n, std::string& scratch) {
  // An unsigned Json number is formatted into `scratch`, which must outlive the returned view.
  if (n.is_number_unsigned()) {
    scratch = std::to_string(n.get<uint64_t>());
    return scratch;
  }
  return big_integer_digits(n);
}

// Adds one to a run of decimal digits.
std::string increment_digits(std::string digits) {
  // The first digit that is not 9 takes the increment and the nines after it become zeros: "199"
  // gives "200"; all nines ("99") gives "00", prefixed to "100".
  for (size_t i = digits.size(); i-- > 0;) {
    if (digits[i] != '9') {
      ++digits[i];
      return digits;
    }
    digits[i] = '0';
  }
  return "1" + digits;
}

// Python's a // b or a % b of any integer `a` (as sign and decimal
// magnitude) by a nonzero int64_t `b`, by long division.
Value divide_by_small(Op op, bool negative, std::string_view magnitude, int64_t b) {
  // The divisor's magnitude is taken in uint128, so negating INT64_MIN cannot overflow.
  const uint128 divisor = b < 0 ? uint128{0} - static_cast<uint128>(static_cast<int128>(b)) : static_cast<uint128>(b);
  RenderBudget::steps(magnitude.size());
  std::string quotient;
  uint128 rem = 0;
  // Schoolbook long division digit by digit: rem stays below the divisor (under 2^64), so rem * 10
  // + 9 fits 128 bits and each q is a single digit.
  for (char c : magnitude) {
    rem = rem * 10 + static_cast<uint128>(c - '0');
    const uint128 q = rem / divisor;
    if (!quotient.empty() || q != 0) quotient.push_back(static_cast<char>('0' + static_cast<int>(q)));
    rem %= divisor;
  }
  if (quotient.empty()) quotient = "0";
  // Truncated: |a| = quotient * |b| + rem. Python floors, so a remainder
  // whose sign differs from b's moves the quotient down by one.
  const bool quotient_negative = negative != (b < 0);
  // Example, -7 by 2: quotient "3", rem 1, signs differ, so floor division gives "4", printed
  // "-4", and the remainder -1 becomes -1 + 2 = 1.
  const bool adjust = rem != 0 && quotient_negative;
  if (op == Op::kFloorDiv) {
    if (adjust) quotient = increment_digits(std::move(quotient));
    // A zero quotient gets no sign, so "-0" is never formed.
    return integer_value((quotient_negative && quotient != "0" ? "-" : "") + quotient);
  }
  const int128 r = negative ? -static_cast<int128>(rem) : static_cast<int128>(rem);
  return integer_value(adjust ? r + b : r);
}

int bit_length(uint128 u) {
  int n = 0;
  while (u != 0) {
    ++n;
    u >>= 1;
  }
  return n;
}

}  // namespace

void throw_index_overflow() { throw OverflowError("cannot fit 'int' into an index-sized integer"); }

// The sign and leading zeros are skipped before the digit count is checked against
// kMaxIntegerDigits; json_integer then parses the text and from_json picks int or big integer.
Value integer_value(std::string_view decimal) {
  std::string_view digits = decimal;
  if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
  const size_t first = digits.find_first_not_of('0');
  if (first != std::string_view::npos && digits.size() - first > kMaxIntegerDigits) {
    throw ValueError("Exceeds the limit (4300 digits) for integer string conversion");
  }
  return from_json(json_integer(decimal));
}

Value integer_value(int128 v) {
  if (v >= std::numeric_limits<int64_t>::min() && v <= std::numeric_limits<int64_t>::max()) {
    return Value(static_cast<int64_t>(v));
  }
  // The magnitude is taken in uint128 so -2^127 negates without overflow.
  const uint128 magnitude = v < 0 ? uint128{0} - static_cast<uint128>(v) : static_cast<uint128>(v);
  return integer_value((v < 0 ? "-" : "") + uint128_digits(magnitude));
}

Value integer_of_whole_double(double whole) {
  // Below 2^63 in magnitude the cast to int64_t is exact.
  if (std::fabs(whole) < 9223372036854775808.0) return Value(static_cast<int64_t>(whole));
  // A double is m * 2^e: its exact decimal form has at most 309 digits.
  char buf[400];
  // Fixed notation with precision 0 prints every integral digit of the double.
  const auto r = std::to_chars(buf, buf + sizeof buf, whole, std::chars_format::fixed, 0);
  return integer_value(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

std::string decimal_from_base(std::string_view digits, int base) {
  // Each digit adds at least log10(2) decimal digits: longer input is
  // refused before any work.
  const size_t first = std::min(digits.find_first_not_of('0'), digits.size());
  digits.remove_prefix(first);
  if (digits.size() > kMaxIntegerDigits * 4) {
    throw OverflowError("integer beyond the limit of " + std::to_string(kMaxIntegerDigits) + " decimal digits");
  }
  // Each input digit touches every limb, so the work is roughly quadratic: 320 digits charge 320 *
  // 11 = 3520 steps before any conversion is done.
  RenderBudget::steps(digits.size() * (digits.size() / 32 + 1));
  std::string out = digits_from_limbs(limbs_from_digits(digits, base), 10, false);
  // The first check only bounds the input length; this one checks the exact decimal length of the
  // result.
  if (out.size() > kMaxIntegerDigits) {
    throw OverflowError("integer beyond the limit of " + std::to_string(kMaxIntegerDigits) + " decimal digits");
  }
  return out;
}

IntegerText integer_text(const Value& v, int base, bool upper) {
  IntegerText t;
  if (v.is_big_int()) {
    std::string scratch;
    std::string_view text = big_text(v.as_big_int(), scratch);
    t.negative = text.front() == '-';
    if (t.negative) text.remove_prefix(1);
    if (base == 10) {
      t.magnitude = std::string(text);
    } else {
      // The conversion through limbs is roughly quadratic in the decimal length, charged before it
      // runs as in decimal_from_base.
      RenderBudget::steps(text.size() * (text.size() / 32 + 1));
      t.magnitude = digits_from_limbs(limbs_from_digits(text, 10), base, upper);
    }
    return t;
  }
  const int64_t i = v.int_like();
  t.negative = i < 0;
  // Negation is done in uint64_t, so INT64_MIN has a defined magnitude; it is split into two
  // limbs, low half first.
  const uint64_t magnitude = t.negative ? uint64_t{0} - static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
  t.magnitude = digits_from_limbs({static_cast<uint32_t>(magnitude), static_cast<uint32_t>(magnitude >> 32)}, base, upper);
  return t;
}

std::optional<int128> int128_of(const Value& v) {
  if (!v.is_big_int()) return static_cast<int128>(v.int_like());
  const Json& n = v.as_big_int();
  if (n.is_number_unsigned()) return static_cast<int128>(n.get<uint64_t>());
  std::string_view text = big_integer_digits(n);
  const bool negative = text.front() == '-';
  if (negative) text.remove_prefix(1);
  // 2^128 has 39 decimal digits, so longer text cannot fit and is refused before parsing.
  if (text.size() > 39) return std::nullopt;
  uint128 u = 0;
  for (char c : text) {
    // Each digit is a checked multiply by 10 and add; any wrap past 128 bits means the value is
    // out of range.
    if (__builtin_mul_overflow(u, uint128{10}, &u) || __builtin_add_overflow(u, static_cast<uint128>(c - '0'), &u)) {
      return std::nullopt;
    }
  }
  // Two's complement: one more negative value than positive (-2^127).
  if (u > static_cast<uint128>(kInt128Max) + (negative ? 1 : 0)) return std::nullopt;
  return negative ? static_cast<int128>(uint128{0} - u) : static_cast<int128>(u);
}

std::partial_ordering compare_numbers(const Value& a, const Value& b) {
  if (!a.is_big_int() && !b.is_big_int()) {
    // An int of at most 53 bits is exact as a double.
    constexpr int64_t kExact = int64_t{1} << 53;
    // The fast path needs every int within ±2^53, where its conversion to double is exact and the
    // double comparison decides correctly.
    const bool a_exact = a.is_float() || (a.int_like() >= -kExact && a.int_like() <= kExact);
    const bool b_exact = b.is_float() || (b.int_like() >= -kExact && b.int_like() <= kExact);
    if (a_exact && b_exact) return a.to_double() <=> b.to_double();
  }
  // The lambda returns a reference into the caller's scratch Json, so x and y must live until
  // compare_json_numbers returns.
  auto number = [](const Value& v, Json& scratch) -> const Json& {
    if (v.is_big_int()) return v.as_big_int();
    scratch = v.is_float() ? Json(v.as_float()) : Json(v.int_like());
    return scratch;
  };
  Json x, y;
  return compare_json_numbers(number(a, x), number(b, y));
}

double integer_true_divide(int128 a, int128 b) {
  constexpr int128 kExact = int128{1} << 53;
  if (a > -kExact && a < kExact && b > -kExact && b < kExact) {
    // Both exact as doubles: one correctly rounded division.
    return static_cast<double>(a) / static_cast<double>(b);
  }
  const bool negative = (a < 0) != (b < 0);
  // Zero has no significant bits to find (the sign is the divisor's, as in
  // Python).
  if (a == 0) return negative ? -0.0 : 0.0;
  // The magnitudes are taken in uint128 so -2^127 negates without overflow.
  const uint128 ua = a < 0 ? uint128{0} - static_cast<uint128>(a) : static_cast<uint128>(a);
  const uint128 ub = b < 0 ? uint128{0} - static_cast<uint128>(b) : static_cast<uint128>(b);
  // The quotient as m * 2^e with at least 55 significant bits in m, and
  // whether anything below them is left (sticky): enough to round once.
  uint128 m = ua / ub;
  uint128 rem = ua % ub;
  int e = 0;
  while (bit_length(m) < 55) {
    rem <<= 1;  // rem < ub <= 2^127: no overflow
    m <<= 1;
    if (rem >= ub) {
      rem -= ub;
      m |= 1;
    }
    --e;
  }
  // shift is at least 2, so half is well defined; rest is compared with half and rem acts as a
  // sticky bit, giving round-half-to-even: rest equal to half with nothing left in rem rounds up
  // only when kept is odd.
  const int shift = bit_length(m) - 53;
  uint128 kept = m >> shift;
  const uint128 rest = m & ((uint128{1} << shift) - 1);
  const uint128 half = uint128{1} << (shift - 1);
  if (rest > half || (rest == half && (rem != 0 || (kept & 1) != 0))) ++kept;
  const double q = std::ldexp(static_cast<double>(kept), e + shift);
  return negative ? -q : q;
}

Value integer_binary_op(Op op, const Value& a, const Value& b) {
  const std::optional<int128> x = int128_of(a);
  const std::optional<int128> y = int128_of(b);
  // A zero divisor is refused first, even when the dividend is beyond 128 bits.
  if ((op == Op::kFloorDiv || op == Op::kMod || op == Op::kDiv) && y && *y == 0) {
    throw ArithmeticError(op == Op::kDiv ? "division by zero" : "integer division or modulo by zero");
  }
  if (op == Op::kPow && (!x || !y)) {
    // A huge base or exponent: exact only where the power is small.
    if (y && *y == 0) return Value(int64_t{1});
    if (y && *y == 1) return a;
    if (x && (*x == 0 || *x == 1)) return integer_value(*x);
    if (x && *x == -1) return Value(int64_t{(integer_text(b, 10).magnitude.back() - '0') % 2 == 0 ? 1 : -1});
    operand_too_large();
  }
  if (!x || !y) {
    // Beyond 128 bits: only a division by an int64_t stays exact and cheap.
    if ((op == Op::kFloorDiv || op == Op::kMod) && !x && b.is_int()) {
      const IntegerText t = integer_text(a, 10);
      return divide_by_small(op, t.negative, t.magnitude, b.as_int());
    }
    operand_too_large();
  }
  int128 r = 0;
  switch (op) {
    case Op::kAdd:
      if (__builtin_add_overflow(*x, *y, &r)) result_too_large();
      return integer_value(r);
    case Op::kSub:
      if (__builtin_sub_overflow(*x, *y, &r)) result_too_large();
      return integer_value(r);
    case Op::kMul:
      if (__builtin_mul_overflow(*x, *y, &r)) result_too_large();
      return integer_value(r);
    case Op::kDiv: return Value(integer_true_divide(*x, *y));
    case Op::kFloorDiv: {
      // -2^127 // -1 is 2^127, one past the range (held, not computed with).
      if (*x == kInt128Min && *y == -1) return integer_value(uint128_digits(uint128{1} << 127));
      r = *x / *y;
      // Truncating division rounds toward zero, so a nonzero remainder with differing signs moves
      // the quotient down by one: -7 // 2 goes from -3 to -4.
      if (*x % *y != 0 && ((*x < 0) != (*y < 0))) --r;
      return integer_value(r);
    }
    case Op::kMod: {
      if (*y == -1) return Value(int64_t{0});  // (-2^127 % -1 would trap)
      r = *x % *y;
      // Python's remainder takes the divisor's sign: -7 % 2 truncates to -1, then becomes -1 + 2 =
      // 1.
      if (r != 0 && ((r < 0) != (*y < 0))) r += *y;
      return integer_value(r);
    }
    case Op::kPow: {
      int128 base = *x, e = *y;
      if (base == 0 || base == 1) return integer_value(e == 0 ? int128{1} : base);
      if (base == -1) return integer_value(int128{e % 2 == 0 ? 1 : -1});
      // Square-and-multiply with overflow checks. For 3 ** 5: acc becomes 3 and base 9, then base
      // 81, then acc 243. The e > 0 guard skips the last squaring, which would overflow needlessly
      // on large bases.
      int128 acc = 1;
      while (e > 0) {
        if ((e & 1) != 0 && __builtin_mul_overflow(acc, base, &acc)) result_too_large();
        e >>= 1;
        if (e > 0 && __builtin_mul_overflow(base, base, &base)) result_too_large();
      }
      return integer_value(acc);
    }
    default: break;
  }
  // Any other operator, comparisons included, is refused as Python refuses it for two ints.
  throw TypeError(std::string("unsupported operand type(s) for ") + op_text(op) + ": 'int' and 'int'");
}

}  // namespace tavllm::jinja
