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
// unreadable (nullopt). Read in place, one code point at a time: the ASCII
// text is all it holds (at most the text's size). REQUIRES valid UTF-8
// (checked by the callers).
std::optional<std::string> ascii_core(std::string_view s) {
  size_t begin = 0, end = s.size();
  while (begin < end) {
    const CodePointAt c = code_point_at(s, begin);
    if (!is_number_space(c.cp)) break;
    begin = c.next;
  }
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    if (!is_number_space(code_point_at(s, start).cp)) break;
    end = start;
  }
  std::string out;
  out.reserve(end - begin);
  for (size_t i = begin; i < end;) {
    const CodePointAt c = code_point_at(s, i);
    if (c.cp < 0x80) {
      out += static_cast<char>(c.cp);
    } else if (const int d = digit_value(c.cp); d >= 0) {
      out += static_cast<char>('0' + d);
    } else {
      return std::nullopt;
    }
    i = c.next;
  }
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads digits with single underscores between them from s[i...] and writes
// the digits at s[w...] (w <= i: a literal without underscores is built in
// place over the text read). False when there is no digit.
bool take_digits(std::string& s, size_t& i, size_t& w) {
  if (i >= s.size() || !is_digit(s[i])) return false;
  s[w++] = s[i++];
  while (i < s.size()) {
    if (is_digit(s[i])) {
      s[w++] = s[i++];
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
  auto core = ascii_core(input);
  if (!core || core->empty()) return std::nullopt;
  std::string& s = *core;
  size_t i = 0;
  bool negative = false;
  if (s[i] == '+' || s[i] == '-') negative = s[i++] == '-';
  const std::string_view rest = std::string_view(s).substr(i);
  if (equals_ignoring_case(rest, "inf") || equals_ignoring_case(rest, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (equals_ignoring_case(rest, "nan")) return std::numeric_limits<double>::quiet_NaN();

  // The literal for from_chars, without sign and underscores, is written
  // over the text as it is read: digits [. digits] [e [sign] digits].
  size_t w = 0;
  const bool has_int = take_digits(s, i, w);
  const size_t int_digits = w;
  bool has_frac = false;
  if (i < s.size() && s[i] == '.') {
    s[w++] = s[i++];
    has_frac = take_digits(s, i, w);
  }
  if (!has_int && !has_frac) return std::nullopt;
  const size_t mantissa_end = w;
  bool exp_negative = false;
  size_t exp_start = w;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    s[w++] = s[i++];
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      exp_negative = s[i] == '-';
      s[w++] = s[i++];
    }
    exp_start = w;
    if (!take_digits(s, i, w)) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;

  double value = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + w, value);
  if (ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: tell which from the position of
    // the first significant digit and the exponent (huge exponents saturate).
    const std::string_view mantissa(s.data(), mantissa_end);
    size_t first = mantissa.find_first_of("123456789");
    if (first == std::string_view::npos) first = mantissa.size();
    // (Its index among the digits: the point, when before it, is no digit.)
    const size_t first_digit = first > int_digits ? first - 1 : first;
    long long magnitude = static_cast<long long>(int_digits) - static_cast<long long>(first_digit);
    long long exp_value = 0;
    for (size_t k = exp_start; k < w; ++k) {
      exp_value = std::min<long long>(exp_value * 10 + (s[k] - '0'), 1LL << 40);
    }
    magnitude += exp_negative ? -exp_value : exp_value;
    value = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || ptr != s.data() + w) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::optional<std::string> read_int_digits(std::string_view input) {
  if (!is_valid_utf8(input)) return std::nullopt;
  auto core = ascii_core(input);
  if (!core || core->empty()) return std::nullopt;
  std::string& s = *core;
  size_t i = 0;
  size_t w = 0;
  if (s[i] == '+' || s[i] == '-') {
    if (s[i] == '-') s[w++] = '-';
    ++i;
  }
  if (!take_digits(s, i, w) || i != s.size()) return std::nullopt;
  s.resize(w);
  return std::move(*core);
}

std::optional<std::string> ascii_number_text(std::string_view s) {
  if (!is_valid_utf8(s)) return std::nullopt;
  return ascii_core(s);
}

std::optional<IntReading> read_int(std::string_view input) {
  const auto digits = read_int_digits(input);
  if (!digits) return std::nullopt;
  const std::string& literal = *digits;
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
