#include "core/number_text.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "core/text.h"

namespace tavllm::text {
namespace {

bool is_number_space(char32_t cp) { return is_space(cp) && !(cp >= 0x1C && cp <= 0x1F); }

// The text between the surrounding white space, as ASCII: decimal digits of
// every script become '0'..'9'; other characters outside ASCII make the text
// unreadable (nullopt). REQUIRES valid UTF-8 (checked by the callers).
std::optional<std::string> ascii_core(std::string_view s) {
  const std::u32string cps = to_u32(s);
  size_t begin = 0, end = cps.size();
  while (begin < end && is_number_space(cps[begin])) ++begin;
  while (end > begin && is_number_space(cps[end - 1])) --end;
  std::string out;
  out.reserve(end - begin);
  for (size_t i = begin; i < end; ++i) {
    const char32_t cp = cps[i];
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (const int d = digit_value(cp); d >= 0) {
      out += static_cast<char>('0' + d);
    } else {
      return std::nullopt;
    }
  }
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads digits with single underscores between them from s[i...]; appends
// the digits to `out`. False when there is no digit, or an underscore is not
// between two digits.
bool take_digits(const std::string& s, size_t& i, std::string& out) {
  if (i >= s.size() || !is_digit(s[i])) return false;
  out += s[i++];
  while (i < s.size()) {
    if (is_digit(s[i])) {
      out += s[i++];
    } else if (s[i] == '_' && i + 1 < s.size() && is_digit(s[i + 1])) {
      ++i;
    } else {
      break;
    }
  }
  return true;
}

bool equals_ignoring_case(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<double> read_float(std::string_view input) {
  if (!is_valid_utf8(input)) return std::nullopt;
  const auto core = ascii_core(input);
  if (!core || core->empty()) return std::nullopt;
  const std::string& s = *core;
  size_t i = 0;
  bool negative = false;
  if (s[i] == '+' || s[i] == '-') negative = s[i++] == '-';
  const std::string_view rest = std::string_view(s).substr(i);
  if (equals_ignoring_case(rest, "inf") || equals_ignoring_case(rest, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (equals_ignoring_case(rest, "nan")) return std::numeric_limits<double>::quiet_NaN();

  // Canonical literal for from_chars: digits "." digits "e" sign digits.
  std::string integer, fraction, exponent;
  const bool has_int = take_digits(s, i, integer);
  bool has_frac = false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    has_frac = take_digits(s, i, fraction);
  }
  if (!has_int && !has_frac) return std::nullopt;
  bool exp_negative = false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) exp_negative = s[i++] == '-';
    if (!take_digits(s, i, exponent)) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;

  std::string literal = (integer.empty() ? "0" : integer) + "." + (fraction.empty() ? "0" : fraction);
  if (!exponent.empty()) literal += (exp_negative ? "e-" : "e+") + exponent;
  double value = 0;
  const auto [ptr, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: tell which from the position of
    // the first significant digit and the exponent (huge exponents saturate).
    const std::string digits = integer + fraction;
    const size_t first = digits.find_first_not_of('0');
    long long magnitude = static_cast<long long>(integer.size()) - static_cast<long long>(first);
    long long exp_value = 0;
    for (char c : exponent) {
      exp_value = std::min<long long>(exp_value * 10 + (c - '0'), 1LL << 40);
    }
    magnitude += exp_negative ? -exp_value : exp_value;
    value = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || ptr != literal.data() + literal.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::optional<std::string> read_int_literal(std::string_view input) {
  if (!is_valid_utf8(input)) return std::nullopt;
  const auto core = ascii_core(input);
  if (!core || core->empty()) return std::nullopt;
  const std::string& s = *core;
  size_t i = 0;
  std::string literal;
  if (s[i] == '+' || s[i] == '-') {
    if (s[i] == '-') literal += '-';
    ++i;
  }
  if (!take_digits(s, i, literal) || i != s.size()) return std::nullopt;
  return literal;
}

std::optional<IntReading> read_int(std::string_view input) {
  const auto read = read_int_literal(input);
  if (!read) return std::nullopt;
  const std::string& literal = *read;
  int64_t exact = 0;
  const char* first = literal.data();
  const char* last = literal.data() + literal.size();
  if (const auto [ptr, ec] = std::from_chars(first, last, exact); ec == std::errc() && ptr == last) {
    return IntReading{exact};
  }
  // Beyond 64 bits: the nearest double of the exact decimal value.
  double value = 0;
  const auto [ptr, ec] = std::from_chars(first, last, value);
  if (ec == std::errc::result_out_of_range) {
    value = literal[0] == '-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  } else if (ec != std::errc() || ptr != last) {
    return std::nullopt;
  }
  return IntReading{value};
}

}  // namespace tavllm::text
