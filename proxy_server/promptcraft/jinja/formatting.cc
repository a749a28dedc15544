/*
 * Implements Python-style text formatting for the template engine: the `%` operator
 * (percent_format), str.format with replacement fields (str_format, through Formatter) and
 * format() with its spec mini-language (format_value). `%` conversions go through convert_one.
 * format() specs are parsed by parse_spec and sent to format_int_spec, format_float_spec or
 * format_text_spec. Float text for both paths comes from c_format, a wrapper around snprintf.
 * Widths and precisions can reach INT_MAX, so output size is charged to RenderBudget before large
 * pieces are built. In markup mode, converted pieces go through escape_for_markup or html_escape.
 */
#include "promptcraft/jinja/formatting.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <limits>
#include <span>

#include "core/errors.h"
#include "core/json.h"
#include "core/text.h"
#include "promptcraft/jinja/big_integer.h"
#include "promptcraft/jinja/budget.h"
#include "promptcraft/jinja/builtins.h"
#include "promptcraft/jinja/operations.h"

namespace tavllm::jinja {
namespace {

// Python refuses widths and precisions beyond a C int.
constexpr int64_t kMaxWidth = INT_MAX;

// Bytes of the UTF-8 form of `fill`.
uint64_t utf8_size(std::u32string_view fill) {
  uint64_t n = 0;
  // Byte count by code point range: U+00E9 counts 2, U+20AC counts 3, anything above U+FFFF counts
  // 4.
  for (char32_t c : fill) n += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
  return n;
}

// `fill` n times, within the render's byte budget (widths reach 2**31).
std::string repeat_text(std::u32string_view fill, int64_t n) {
  if (n <= 0) return {};
  // The budget is charged for n copies of the fill's UTF-8 bytes before any of the text is
  // allocated.
  RenderBudget::bytes(static_cast<uint64_t>(n), utf8_size(fill));
  // Fast path for a single ASCII fill character, which needs no UTF-8 encoding.
  if (fill.size() == 1 && fill[0] < 0x80) return std::string(static_cast<size_t>(n), static_cast<char>(fill[0]));
  std::string unit;
  for (char32_t c : fill) text::append_utf8(unit, c);
  std::string out;
  out.reserve(static_cast<size_t>(n) * unit.size());
  for (int64_t i = 0; i < n; ++i) out += unit;
  return out;
}

// `body` padded to `width` code points: align '<', '>' or '^' ('^' puts the
// odd extra character on the right, as Python does).
std::string pad(std::string body, int64_t width, char align, char32_t fill) {
  const int64_t len = static_cast<int64_t>(text::length(body));
  // Width is only a minimum and never truncates. An unset width of -1 also returns here.
  if (width <= len) return body;
  const int64_t total = width - len;
  const std::u32string f(1, fill);
  if (align == '<') return body + repeat_text(f, total);
  // For example, body "ab" with width 7 gives total 5: 2 fill characters on the left and 3 on the
  // right.
  if (align == '^') return repeat_text(f, total / 2) + body + repeat_text(f, total - total / 2);
  // Any align other than '<' and '^' right-aligns, including '>'.
  return repeat_text(f, total) + body;
}

// Digits of u in `base` (at most 16), most significant first. Zero is special-cased because the
// loop would produce an empty string. Example: 255 in base 16 with upper set gives "FF".
std::string digits_of(uint64_t u, int base, bool upper) {
  if (u == 0) return "0";
  const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  while (u > 0) {
    // Each new digit goes in front, because division yields the least significant digit first.
    out.insert(out.begin(), set[u % static_cast<uint64_t>(base)]);
    u /= static_cast<uint64_t>(base);
  }
  return out;
}

uint64_t magnitude(int64_t v) {
  // The negation is done in unsigned arithmetic so that INT64_MIN works. Its magnitude, 2^63, does
  // not fit in int64 but does fit in uint64.
  return v < 0 ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
}

// Digits after the point that snprintf is asked for at most. A double's
// exact decimal expansion ends within 1074 digits after the point and has
// at most 767 significant digits, so digits asked for beyond these are
// zeros: they are appended here (glibc takes seconds and hundreds of
// megabytes to write 10^8 of them).
constexpr int64_t kExactDigits = 1100;

// snprintf of one double conversion ("%[flags][width][.precision]type");
// NaN loses its sign, as Python prints it. The text is a piece of a
// conversion, charged when it is added to the formatted text; its size is
// checked against the budget before it is allocated.
std::string c_format(const std::string& spec, double d) {
  // Any NaN is replaced by a positive quiet NaN, so snprintf cannot print a sign before "nan".
  if (std::isnan(d)) d = std::numeric_limits<double>::quiet_NaN();
  // Parsing starts at index 1, after the leading '%'. Flags come first, then width and an optional
  // precision. The type is the last character.
  size_t i = 1;
  std::string flags;
  while (i < spec.size() && std::string_view("-+ #0").find(spec[i]) != std::string_view::npos) flags += spec[i++];
  auto number = [&]() {
    int64_t n = 0;
    // Digit runs are clamped at 2^40 so that a huge value cannot overflow int64. The budget check
    // below then sees a large but finite size.
    for (; i < spec.size() && spec[i] >= '0' && spec[i] <= '9'; ++i) n = std::min<int64_t>(n * 10 + (spec[i] - '0'), int64_t{1} << 40);
    return n;
  };
  const int64_t width = number();
  // 6 is printf's precision when none is given.
  int64_t precision = 6;
  if (i < spec.size() && spec[i] == '.') {
    ++i;
    precision = number();
  }
  const char type = spec.back();
  // (A double has at most 309 integer digits.)
  RenderBudget::require(1, 330 + static_cast<uint64_t>(width) + static_cast<uint64_t>(precision));
  // For very long precisions, snprintf is asked for kExactDigits digits and the remaining zeros
  // are appended here. The width can then no longer be passed to snprintf, so padding is done by
  // hand below. Example: "%.2000f" of 0.5 gets 1100 fraction digits from snprintf, and 900 zeros
  // are inserted after them.
  if (precision > kExactDigits && std::isfinite(d)) {
    const bool alt = flags.find('#') != std::string::npos;
    // Without '#', %g drops trailing zeros.
    const int64_t zeros = (type == 'g' || type == 'G') && !alt ? 0 : precision - kExactDigits;
    // '-' and '0' are left out of the inner call because padding happens below. '+', ' ' and '#'
    // still shape the sign and the point.
    std::string sign_flags;
    for (char f : flags) {
      if (f != '-' && f != '0') sign_flags += f;
    }
    // The inner precision equals kExactDigits, which is not greater than itself, so this call does
    // not re-enter the branch.
    std::string out = c_format("%" + sign_flags + "." + std::to_string(kExactDigits) + type, d);
    const size_t e = out.find_first_of("eE");
    // The zeros go before the exponent for e/E types, and at the end of the text for fixed
    // notation.
    out.insert(e == std::string::npos ? out.size() : e, static_cast<size_t>(zeros), '0');
    const int64_t fill = width - static_cast<int64_t>(out.size());
    if (fill > 0) {
      if (flags.find('-') != std::string::npos) {
        out.append(static_cast<size_t>(fill), ' ');
      } else if (flags.find('0') != std::string::npos) {
        // Zero padding goes after a leading sign character, as printf's '0' flag does: "-" + "000"
        // + "1.5...".
        out.insert(out[0] == '-' || out[0] == '+' || out[0] == ' ' ? 1 : 0, static_cast<size_t>(fill), '0');
      } else {
        out.insert(0, static_cast<size_t>(fill), ' ');
      }
    }
    return out;
  }
  // Two-pass snprintf: the first call only measures the text, the second writes it. A negative
  // count means the conversion failed.
  const int n = std::snprintf(nullptr, 0, spec.c_str(), d);
  if (n < 0) throw ValueError("formatted number too large");
  // One extra byte holds the terminating NUL that snprintf writes; it is trimmed off by the resize
  // below.
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), spec.c_str(), d);
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string ascii_escape(std::string_view s) {
  std::string out;
  for (char32_t c : text::to_u32(text::decode_utf8_replace(s))) {
    char buf[16];
    if (c < 0x80) {
      out += static_cast<char>(c);
      continue;
    }
    if (c < 0x100) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
    } else if (c < 0x10000) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
    } else {
      std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(c));
    }
    out += buf;
  }
  return out;
}

// ---- printf-style ----

struct Conversion {
  // The flags mirror '-', '+', ' ', '#' and '0'. A width or precision of -1 means it was not
  // given.
  bool left = false, plus = false, space = false, alt = false, zero = false;
  int64_t width = -1;
  int64_t precision = -1;
  char type = 's';
};

// `digits` of a number's magnitude laid out with printf's flags.
std::string printf_digits(bool negative, std::string digits, int base, const Conversion& c) {
  // The larger of width and precision bounds the padding added below, so that amount is charged
  // before building.
  RenderBudget::bytes(static_cast<uint64_t>(std::max<int64_t>({c.width, c.precision, 0})));
  // For integers, precision is a minimum digit count: 5 with %.3d gives "005".
  if (c.precision > static_cast<int64_t>(digits.size())) {
    digits.insert(0, static_cast<size_t>(c.precision) - digits.size(), '0');
  }
  std::string head = negative ? "-" : c.plus ? "+" : c.space ? " " : "";
  // The alternate-form prefix follows the sign: -255 with %#x gives "-0xff". Octal uses Python's
  // "0o".
  if (c.alt && base == 16) head += c.type == 'X' ? "0X" : "0x";
  if (c.alt && base == 8) head += "0o";
  const int64_t len = static_cast<int64_t>(head.size() + digits.size());
  if (c.width > len) {
    const size_t fill = static_cast<size_t>(c.width - len);
    if (c.left) return head + digits + std::string(fill, ' ');
    // The zero fill goes between the prefix and the digits: 255 with %#08x gives "0x" + "0000" +
    // "ff". '-' is checked first, so it wins over '0'.
    if (c.zero) return head + std::string(fill, '0') + digits;
    return std::string(fill, ' ') + head + digits;
  }
  return head + digits;
}

// An int, bool or big integer with %d, %x, %X or %o.
std::string printf_int(const Value& v, const Conversion& c) {
  int base = 10;
  if (c.type == 'x' || c.type == 'X') base = 16;
  if (c.type == 'o') base = 8;
  if (v.is_big_int()) {
    IntegerText t = integer_text(v, base, c.type == 'X');
    return printf_digits(t.negative, std::move(t.magnitude), base, c);
  }
  const int64_t i = v.int_like();
  return printf_digits(i < 0, digits_of(magnitude(i), base, c.type == 'X'), base, c);
}

// %d of a float: Python converts to an exact integer of any size; a double
// beyond 64 bits is an integer, printed exactly by %.0f.
std::string printf_float_as_int(double d, const Conversion& c) {
  if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer");
  if (std::isinf(d)) throw OverflowError("cannot convert float infinity to integer");
  // Truncation toward zero: %d of -2.7 prints -2.
  const double t = std::trunc(d);
  // Below 2^63 the truncated value converts to int64 exactly. Beyond that, %.0f prints the
  // double's exact integer value, e.g. 1e20 gives "100000000000000000000".
  if (std::fabs(t) < 9223372036854775808.0) return printf_int(Value(static_cast<int64_t>(t)), c);
  return printf_digits(t < 0, c_format("%.0f", std::fabs(t)), 10, c);
}

// Rebuilds a printf spec from the parsed flags, always with an explicit precision, and hands it to
// c_format, which applies the width itself.
std::string printf_float(double d, const Conversion& c) {
  std::string spec = "%";
  if (c.left) spec += '-';
  if (c.plus) spec += '+';
  if (c.space) spec += ' ';
  if (c.alt) spec += '#';
  if (c.zero) spec += '0';
  if (c.width >= 0) spec += std::to_string(c.width);
  spec += '.' + std::to_string(c.precision >= 0 ? c.precision : 6);
  spec += c.type;
  return c_format(spec, d);
}

std::string printf_text(std::string s, const Conversion& c) {
  // Precision truncates the text first: %.3s of "abcdef" gives "abc". Width then pads on the
  // right, or on the left with '-'.
  if (c.precision >= 0) s = std::string(text::prefix(s, static_cast<size_t>(c.precision)));
  return pad(std::move(s), c.width, c.left ? '<' : '>', U' ');
}

// A '*' takes its width or precision from the next argument, which must be an int or bool within
// plus or minus INT_MAX. The caller gives negative values their meaning.
int64_t star_argument(const Value& v) {
  if (v.is_big_int()) throw ValueError("width too big");
  if (!(v.is_int() || v.is_bool())) throw TypeError("* wants int");
  if (v.int_like() > kMaxWidth || v.int_like() < -kMaxWidth) throw ValueError("width too big");
  return v.int_like();
}

// Reads decimal digits from i onward and advances i past them. The INT_MAX check runs after each
// digit, so n can never overflow.
int64_t read_number(std::string_view fmt, size_t& i) {
  int64_t n = 0;
  while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
    n = n * 10 + (fmt[i++] - '0');
    if (n > kMaxWidth) throw ValueError("width too big");
  }
  return n;
}

std::string convert_one(const Value& v, const Conversion& c, bool markup) {
  switch (c.type) {
    // In markup mode the text is escaped. For %r and %a, the repr is escaped instead.
    case 's': return printf_text(markup ? escape_for_markup(v) : v.str(), c);
    case 'r': return printf_text(markup ? html_escape(v.repr()) : v.repr(), c);
    case 'a': return printf_text(markup ? html_escape(ascii_repr(v)) : ascii_repr(v), c);
    case 'c': {
      std::string ch;
      if (v.is_int() || v.is_bool()) {
        const int64_t code = v.int_like();
        if (code < 0 || code > 0x10FFFF) throw OverflowError("%c arg not in range(0x110000)");
        text::append_utf8(ch, static_cast<char32_t>(code));
      } else if (v.is_big_int()) {
        throw OverflowError("%c arg not in range(0x110000)");
      } else if (v.is_string() && text::length(v.as_string()) == 1) {
        ch = v.as_string();
      } else {
        throw TypeError("%c requires int or char");
      }
      // %c passes only the left flag and the width on, so precision and the other flags have no
      // effect.
      return printf_text(ch, Conversion{.left = c.left, .width = c.width});
    }
    case 'd': case 'i': case 'u':
      if (!v.is_number()) {
        v.require_defined();
        throw TypeError(std::string("%") + c.type + " format: a real number is required, not " +
                        v.type_name());
      }
      // %d, %i and %u accept floats and truncate them; %x, %X and %o below do not accept floats.
      return v.is_float() ? printf_float_as_int(v.as_float(), c) : printf_int(v, c);
    case 'x': case 'X': case 'o':
      if (!(v.is_int() || v.is_bool() || v.is_big_int())) {
        v.require_defined();
        throw TypeError(std::string("%") + c.type + " format: an integer is required, not " +
                        v.type_name());
      }
      return printf_int(v, c);
    case 'e': case 'E': case 'f': case 'F': case 'g': case 'G':
      if (!v.is_number()) {
        v.require_defined();
        throw TypeError("must be real number, not " + v.type_name());
      }
      // to_double also converts ints and big integers, so format("%.2f", 3) gives "3.00".
      return printf_float(v.to_double(), c);
    default: {
      char buf[64];
      // The message shows both the character and its code in hex.
      std::snprintf(buf, sizeof buf, "unsupported format character '%c' (0x%x)", c.type,
                    static_cast<unsigned>(static_cast<unsigned char>(c.type)));
      throw ValueError(buf);
    }
  }
}

// ---- format-spec mini-language ----

struct Spec {
  char32_t fill = U' ';
  // An align of '=' puts the fill between the sign and the digits, and is only allowed for
  // numbers.
  char align = 0;  // '<', '>', '^', '=' or 0 (the type's default)
  char sign = 0;   // '+', '-', ' ' or 0
  // 'z' turns a negative float that rounds to zero into a positive one.
  bool z = false;
  bool alt = false;
  bool zero = false;  // '0' before the width: numbers then pad after the sign
  int64_t width = -1;
  char grouping = 0;  // ',' or '_' or 0
  int64_t precision = -1;
  char type = 0;
};

bool is_align(char32_t c) { return c == '<' || c == '>' || c == '^' || c == '='; }

// The order read is [[fill]align][sign][z][#][0][width][grouping][.precision][type]. Decoding to
// code points first lets the fill be any single character.
Spec parse_spec(std::string_view spec_text) {
  const std::u32string s = text::to_u32(text::decode_utf8_replace(spec_text));
  Spec spec;
  size_t i = 0;
  bool fill_given = false;
  // A character counts as fill only when an align character follows it, so "0<5" means fill '0'
  // with align '<', while "<5" has no fill.
  if (s.size() >= 2 && is_align(s[1])) {
    spec.fill = s[0];
    spec.align = static_cast<char>(s[1]);
    fill_given = true;
    i = 2;
  } else if (!s.empty() && is_align(s[0])) {
    spec.align = static_cast<char>(s[0]);
    i = 1;
  }
  if (i < s.size() && (s[i] == '+' || s[i] == '-' || s[i] == ' ')) spec.sign = static_cast<char>(s[i++]);
  if (i < s.size() && s[i] == 'z') {
    spec.z = true;
    ++i;
  }
  if (i < s.size() && s[i] == '#') {
    spec.alt = true;
    ++i;
  }
  if (i < s.size() && s[i] == '0') {
    // A leading zero pads with zeros (after the sign for numbers), unless a
    // fill or an alignment was given.
    if (!fill_given) spec.fill = U'0';
    spec.zero = true;
    ++i;
  }
  // Returns -1 when there are no digits, which the fields use to mean "not given".
  auto number = [&]() {
    int64_t n = -1;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      n = (n < 0 ? 0 : n) * 10 + static_cast<int64_t>(s[i++] - '0');
      if (n > kMaxWidth) throw ValueError("Too many decimal digits in format string");
    }
    return n;
  };
  spec.width = number();
  if (i < s.size() && (s[i] == ',' || s[i] == '_')) {
    spec.grouping = static_cast<char>(s[i++]);
    // ",_" and "_," are both rejected, as is a doubled separator.
    if (i < s.size() && (s[i] == ',' || s[i] == '_')) throw ValueError("Cannot specify both ',' and '_'.");
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    spec.precision = number();
    // A '.' with no digits after it is an error, as in "{:.f}".
    if (spec.precision < 0) throw ValueError("Format specifier missing precision");
  }
  // At most one character, the type, may remain; "10dd" is rejected.
  if (i + 1 < s.size()) throw ValueError("Invalid format specifier");
  if (i < s.size()) {
    // A non-ASCII type is rejected before it is narrowed to char.
    if (s[i] > 0x7F) throw ValueError("Invalid format specifier");
    spec.type = static_cast<char>(s[i]);
  }
  return spec;
}

// Inserts `sep` every `every` digits from the right of a run of digits.
std::string group_digits(const std::string& digits, char sep, size_t every) {
  std::string out;
  const size_t n = digits.size();
  for (size_t k = 0; k < n; ++k) {
    if (k > 0 && (n - k) % every == 0) out += sep;
    out += digits[k];
  }
  return out;
}

// Lays out sign/prefix, digits (grouped) and the rest of a number in `width`.
std::string layout_number(const std::string& head, std::string digits, const std::string& rest,
                          const Spec& spec, size_t every) {
  // The default alignment is '=' when a '0' was given without an align, and '>' otherwise.
  const char align = spec.align ? spec.align : spec.zero ? '=' : '>';
  if (align == '=' && spec.fill == U'0' && spec.grouping && spec.width > 0) {
    // Zero padding is grouped like the digits it extends.
    auto grouped_len = [&](size_t n) { return n + (n - 1) / every; };
    const int64_t room = spec.width - static_cast<int64_t>(head.size() + text::length(rest));
    // The fewest digits whose grouped form fills `room`.
    size_t wanted = digits.size();
    if (room > 0 && static_cast<int64_t>(grouped_len(wanted)) < room) {
      wanted = std::max(wanted, static_cast<size_t>(room) * every / (every + 1));
      while (wanted > digits.size() && static_cast<int64_t>(grouped_len(wanted - 1)) >= room) --wanted;
      while (static_cast<int64_t>(grouped_len(wanted)) < room) ++wanted;
      // room bounds the zeros inserted below, so it is charged first.
      RenderBudget::bytes(static_cast<uint64_t>(room));
      digits.insert(0, wanted - digits.size(), '0');
    }
    return head + group_digits(digits, spec.grouping, every) + rest;
  }
  // Without grouped zero padding, the digits are grouped first and the whole text is then padded
  // like any other text.
  const std::string body = spec.grouping ? group_digits(digits, spec.grouping, every) : digits;
  if (align == '=') {
    const int64_t len = static_cast<int64_t>(head.size() + text::length(body) + text::length(rest));
    // With '=' the fill goes between the sign or prefix and the digits: format(-5, "=5") gives "-
    // 5".
    if (spec.width > len) return head + repeat_text(std::u32string(1, spec.fill), spec.width - len) + body + rest;
    return head + body + rest;
  }
  return pad(head + body + rest, spec.width, align, spec.fill);
}

// Negative numbers always show '-'. Non-negative numbers show '+' or ' ' only when asked, and
// nothing for '-' or no sign.
std::string sign_text(bool negative, const Spec& spec) {
  if (negative) return "-";
  if (spec.sign == '+') return "+";
  if (spec.sign == ' ') return " ";
  return "";
}

std::string format_float_spec(double d, const Spec& spec) {
  char type = spec.type;
  // 'n' is formatted as 'g'; the comparison below still uses spec.type to tell it apart.
  if (type == 'n') type = 'g';
  if (type != 0 && std::string_view("eEfFgG%").find(type) == std::string_view::npos) {
    throw ValueError(std::string("Unknown format code '") + type + "' for object of type 'float'");
  }
  if (spec.grouping && spec.type == 'n') throw ValueError("Cannot specify ',' with 'n'.");
  const bool upper = type == 'E' || type == 'F' || type == 'G';
  // signbit keeps -0.0 negative so it prints as "-0.0". NaN never shows a sign.
  bool negative = std::signbit(d) && !std::isnan(d);
  double a = std::fabs(d);
  std::string body;
  if (std::isnan(d) || std::isinf(d)) {
    body = std::isnan(d) ? "nan" : "inf";
    if (upper) body = text::to_upper(body);
    if (type == '%') body += '%';
  } else {
    const std::string alt = spec.alt ? "#" : "";
    // With no type and no precision, the magnitude's text comes from format_float.
    if (type == 0 && spec.precision < 0) {
      body = format_float(a);
      // '#' keeps a point in the mantissa: 1e+20 -> 1.e+20.
      const size_t e = body.find('e');
      if (spec.alt && e != std::string::npos && body.find('.') == std::string::npos) body.insert(e, ".");
    } else if (type == 0) {
      // Like 'g', but fixed notation keeps one digit after the point and
      // scientific notation starts at exponent precision - 1.
      const int64_t p = spec.precision == 0 ? 1 : spec.precision;
      // The exponent after %e rounding picks the notation. For 1234.5 with ".2": p is 2, "1.2e+03"
      // gives exponent 3, which is not below 1, so the result is scientific. With ".6": 3 < 5, so
      // it is fixed, "%.2f" gives "1234.50", and trimming gives "1234.5".
      const std::string e = c_format("%." + std::to_string(p - 1) + "e", a);
      const int exp = std::atoi(e.c_str() + e.find('e') + 1);
      if (exp >= -4 && exp < p - 1) {
        body = c_format("%" + alt + "." + std::to_string(p - 1 - exp) + "f", a);
        if (!spec.alt && body.find('.') != std::string::npos) {
          while (body.back() == '0') body.pop_back();
          if (body.back() == '.') body.pop_back();
        }
        // Example: 5.0 with ".3" gives "5.00", which trims to "5", so ".0" is added and the result
        // is "5.0".
        if (body.find('.') == std::string::npos) body += ".0";
      } else {
        // Example: 100.0 with ".3" has exponent 2, which is not below p - 1 = 2. So "%.2e" gives
        // "1.00e+02", and the mantissa trims to "1e+02".
        body = c_format("%" + alt + "." + std::to_string(p - 1) + "e", a);
        if (!spec.alt) {
          const size_t epos = body.find('e');
          std::string mant = body.substr(0, epos);
          if (mant.find('.') != std::string::npos) {
            while (mant.back() == '0') mant.pop_back();
            if (mant.back() == '.') mant.pop_back();
          }
          body = mant + body.substr(epos);
        }
      }
    } else if (type == '%') {
      // '%' multiplies by 100 and uses fixed notation: 0.125 with ".1%" gives "12.5%".
      body = c_format("%" + alt + "." + std::to_string(spec.precision >= 0 ? spec.precision : 6) + "f", a * 100);
      body += '%';
    } else {
      int64_t p = spec.precision >= 0 ? spec.precision : 6;
      // A precision of 0 for g/G is treated as 1.
      if ((type == 'g' || type == 'G') && p == 0) p = 1;
      body = c_format("%" + alt + "." + std::to_string(p) + type, a);
    }
    // format(-0.001, "z.1f") gives "0.0" rather than "-0.0", since no digit from 1 to 9 appears.
    if (spec.z && negative) {
      bool all_zero = true;
      for (char c : body) {
        if (c >= '1' && c <= '9') all_zero = false;
      }
      if (all_zero) negative = false;
    }
  }
  const char align = spec.align ? spec.align : spec.zero ? '=' : '>';
  // Fast path: the sign is simply prepended and the whole body padded.
  if (!spec.grouping && align != '=') {
    // In place: the fraction may be long (a precision of 10^8).
    body.insert(0, sign_text(negative, spec));
    return pad(std::move(body), spec.width, align, spec.fill);
  }
  // The integer digits are grouped; the rest (point, fraction, exponent) follows.
  size_t end = 0;
  while (end < body.size() && body[end] >= '0' && body[end] <= '9') ++end;
  std::string digits = body.substr(0, end);
  body.erase(0, end);
  return layout_number(sign_text(negative, spec), std::move(digits), body, spec, 3);
}

// format() of an int, bool or big integer.
std::string format_int_spec(const Value& value, const Spec& spec) {
  const char type = spec.type ? spec.type : 'd';
  if (std::string_view("eEfFgG%").find(type) != std::string_view::npos) {
    // Float types format the integer as a double: format(5, ".2f") gives "5.00". Big integers go
    // through to_double too.
    return format_float_spec(value.to_double(), spec);
  }
  if (std::string_view("bcdoxXn").find(type) == std::string_view::npos) {
    throw ValueError(std::string("Unknown format code '") + type + "' for object of type 'int'");
  }
  if (spec.precision >= 0) throw ValueError("Precision not allowed in integer format specifier");
  if (spec.z) throw ValueError("Negative zero coercion (z) not allowed in integer format specifier");
  if (spec.grouping && type == 'c') throw ValueError(std::string("Cannot specify '") + spec.grouping + "' with 'c'.");
  if (type == 'c') {
    if (spec.sign) throw ValueError("Sign not allowed with integer format specifier 'c'");
    if (spec.alt) throw ValueError("Alternate form (#) not allowed with integer format specifier 'c'");
    if (value.is_big_int()) throw OverflowError("%c arg not in range(0x110000)");
    const int64_t v = value.int_like();
    if (v < 0 || v > 0x10FFFF) throw OverflowError("%c arg not in range(0x110000)");
    std::string ch;
    text::append_utf8(ch, static_cast<char32_t>(v));
    // A '0' with no align gives '=' layout with empty sign and digits, so the fill lands before
    // the character.
    if (spec.align == 0 && spec.zero) return layout_number("", "", ch, spec, 3);
    // '=' and a missing align both right-align the character.
    return pad(ch, spec.width, spec.align == 0 || spec.align == '=' ? '>' : spec.align, spec.fill);
  }
  int base = 10;
  std::string prefix;
  if (type == 'b') base = 2, prefix = "0b";
  if (type == 'o') base = 8, prefix = "0o";
  if (type == 'x') base = 16, prefix = "0x";
  if (type == 'X') base = 16, prefix = "0X";
  // '_' is allowed with b, o, x and X and groups every 4 digits; ',' is only allowed with decimal.
  if (spec.grouping == ',' && base != 10) {
    throw ValueError(std::string("Cannot specify ',' with '") + type + "'.");
  }
  if (spec.grouping && type == 'n') throw ValueError(std::string("Cannot specify '") + spec.grouping + "' with 'n'.");
  IntegerText t;
  if (value.is_big_int()) {
    t = integer_text(value, base, type == 'X');
  } else {
    t.negative = value.int_like() < 0;
    t.magnitude = digits_of(magnitude(value.int_like()), base, type == 'X');
  }
  std::string head = sign_text(t.negative, spec);
  if (spec.alt) head += prefix;
  // Example: format(0xdeadbeef, "_x") gives "dead_beef".
  return layout_number(head, std::move(t.magnitude), "", spec, base == 10 ? 3 : 4);
}

std::string format_text_spec(const std::string& s, const Spec& spec) {
  if (spec.type != 0 && spec.type != 's') {
    throw ValueError(std::string("Unknown format code '") + spec.type + "' for object of type 'str'");
  }
  if (spec.sign) throw ValueError("Sign not allowed in string format specifier");
  if (spec.alt) throw ValueError("Alternate form (#) not allowed in string format specifier");
  if (spec.z) throw ValueError("Negative zero coercion (z) not allowed in format specifier");
  if (spec.align == '=') throw ValueError("'=' alignment not allowed in string format specifier");
  if (spec.grouping) throw ValueError(std::string("Cannot specify '") + spec.grouping + "' with 's'.");
  std::string body = spec.precision >= 0 ? std::string(text::prefix(s, static_cast<size_t>(spec.precision))) : s;
  // Text aligns left by default, unlike numbers.
  return pad(std::move(body), spec.width, spec.align ? spec.align : '<', spec.fill);
}

// ---- str.format ----

class Formatter {
 public:
  // One Formatter is made per str_format call. numbering_ and next_auto_ are shared by every
  // field, including fields nested inside specs, so the choice between automatic and manual
  // numbering holds for the whole call.
  Formatter(const CallArgs& args, bool markup, const Dict* mapping)
      : args_(args), markup_(markup), mapping_(mapping) {}

  // Scans literal text, turning doubled braces into single ones. depth is 0 for the top format and
  // rises by one for each spec that contains fields; a depth above 2 is refused.
  std::string run(std::string_view fmt, int depth) {
    if (depth > 2) throw ValueError("Max string recursion exceeded");
    std::string out;
    size_t i = 0;
    while (i < fmt.size()) {
      const char c = fmt[i];
      if (c == '}') {
        if (i + 1 < fmt.size() && fmt[i + 1] == '}') {
          out += '}';
          i += 2;
          continue;
        }
        throw ValueError("Single '}' encountered in format string");
      }
      if (c != '{') {
        out += c;
        ++i;
        continue;
      }
      if (i + 1 < fmt.size() && fmt[i + 1] == '{') {
        out += '{';
        i += 2;
        continue;
      }
      if (i + 1 >= fmt.size()) throw ValueError("Single '{' encountered in format string");
      i = field(fmt, i + 1, depth, out);
    }
    return out;
  }

 private:
  // Parses and formats the field that starts at `i` (after its '{'); returns
  // the index after its closing '}'.
  size_t field(std::string_view fmt, size_t i, int depth, std::string& out) {
    // The field name runs to '!', ':' or '}'. Bracketed keys are skipped whole, so in "{0[:]}" the
    // ':' belongs to the key.
    size_t j = i;
    while (j < fmt.size() && fmt[j] != '!' && fmt[j] != ':' && fmt[j] != '}') {
      if (fmt[j] == '[') {
        while (j < fmt.size() && fmt[j] != ']') ++j;
        if (j >= fmt.size()) throw ValueError("expected '}' before end of string");
      }
      if (fmt[j] == '{') throw ValueError("unexpected '{' in field name");
      ++j;
    }
    if (j >= fmt.size()) throw ValueError("expected '}' before end of string");
    const std::string_view name = fmt.substr(i, j - i);
    char conversion = 0;
    if (fmt[j] == '!') {
      if (j + 1 >= fmt.size()) throw ValueError("end of string while looking for conversion specifier");
      conversion = fmt[j + 1];
      j += 2;
      if (j >= fmt.size() || (fmt[j] != ':' && fmt[j] != '}')) {
        throw ValueError("expected ':' after conversion specifier");
      }
    }
    std::string spec;
    // The spec runs to the '}' that matches, counting nested braces: "{0:{1}>{2}}" has spec
    // "{1}>{2}".
    if (fmt[j] == ':') {
      size_t k = j + 1;
      int nesting = 0;
      for (; k < fmt.size(); ++k) {
        if (fmt[k] == '{') ++nesting;
        if (fmt[k] == '}') {
          if (nesting == 0) break;
          --nesting;
        }
      }
      if (k >= fmt.size()) throw ValueError("expected '}' before end of string");
      spec = std::string(fmt.substr(j + 1, k - j - 1));
      j = k;
    }
    Value v = resolve(name);
    if (conversion == 'r') {
      v = Value(v.repr());
    } else if (conversion == 's') {
      v = Value(v.str());
    } else if (conversion == 'a') {
      v = Value(ascii_repr(v));
    } else if (conversion != 0) {
      throw ValueError(std::string("Unknown conversion specifier ") + conversion);
    }
    // Nested fields in the spec are replaced first, using the same numbering state as the outer
    // fields.
    if (spec.find('{') != std::string::npos) spec = run(spec, depth + 1);
    std::string s = format_value(v, spec);
    // Escaping happens after formatting, so the width applies to the text before it is escaped.
    if (markup_ && !v.is_markup()) s = html_escape(s);
    RenderBudget::bytes(s.size());
    if (out.empty()) {
      out = std::move(s);
    } else {
      out += s;
    }
    // j points at the field's closing '}' here.
    return j + 1;
  }

  // The part before the first '.' or '[' picks the argument: an index, an automatic number or a
  // keyword. The accessors that follow are then applied one by one.
  Value resolve(std::string_view name) {
    size_t end = 0;
    while (end < name.size() && name[end] != '.' && name[end] != '[') ++end;
    const std::string_view first = name.substr(0, end);
    Value v;
    // An empty name takes the next automatic number and a digit name is a manual index. Switching
    // from one to the other is refused in either direction, and this holds across fields.
    if (first.empty() || is_digits(first)) {
      size_t index = 0;
      if (first.empty()) {
        if (numbering_ == Numbering::kManual) {
          throw ValueError("cannot switch from manual field specification to automatic field numbering");
        }
        numbering_ = Numbering::kAuto;
        index = next_auto_++;
      } else {
        if (numbering_ == Numbering::kAuto) {
          throw ValueError("cannot switch from automatic field numbering to manual field specification");
        }
        numbering_ = Numbering::kManual;
        if (first.size() > 18) throw ValueError("Too many decimal digits in format string");
        index = std::stoul(std::string(first));
      }
      // When a mapping is given, as format_map does, any positional lookup is refused.
      if (mapping_ != nullptr || index >= args_.positional.size()) {
        throw IndexError("Replacement index " + std::to_string(index) +
                         " out of range for positional args tuple");
      }
      v = args_.positional[index];
    } else {
      bool found = false;
      if (mapping_ != nullptr) {
        if (Value* x = const_cast<Dict*>(mapping_)->find(first)) {
          v = *x;
          found = true;
        }
      } else {
        // There is no break, so if a keyword name repeats, the last one wins.
        for (const auto& [k, x] : args_.keyword) {
          if (k == first) {
            v = x;
            found = true;
          }
        }
      }
      if (!found) throw ValueError("KeyError: '" + std::string(first) + "'");
    }
    // .attribute and [index] accessors.
    size_t i = end;
    while (i < name.size()) {
      if (name[i] == '.') {
        size_t k = i + 1;
        while (k < name.size() && name[k] != '.' && name[k] != '[') ++k;
        const std::string_view attr = name.substr(i + 1, k - i - 1);
        if (attr.empty()) throw ValueError("Empty attribute in format string");
        // On a dict, '.' finds only methods, not keys: "{0.name}" fails for a dict entry "name".
        // Other values use get_attribute.
        Value next = v.is_dict() && !has_method(v, attr) ? Value::undefined(UndefinedValue::Form::kFixed, "") : get_attribute(v, attr);
        if (next.is_undefined()) {
          throw ValueError("AttributeError: " + quoted_type(v) + " object has no attribute '" +
                           std::string(attr) + "'");
        }
        v = std::move(next);
        i = k;
      } else if (name[i] == '[') {
        const size_t close = name.find(']', i);
        if (close == std::string_view::npos) throw ValueError("Missing ']' in format string");
        const std::string_view key = name.substr(i + 1, close - i - 1);
        if (key.empty()) throw ValueError("Empty attribute in format string");
        v = subscript(v, key);
        i = close + 1;
        if (i < name.size() && name[i] != '.' && name[i] != '[') {
          throw ValueError("Only '.' or '[' may follow ']' in format field specifier");
        }
      } else {
        throw ValueError("Only '.' or '[' may follow ']' in format field specifier");
      }
    }
    return v;
  }

  static bool is_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  }

  static Value subscript(const Value& v, std::string_view key) {
    if (v.is_dict()) {
      // An all-digit key of up to 18 digits is looked up in a dict as an integer; any other key is
      // looked up as a string. So "{0[1]}" finds key 1 and "{0[a]}" finds "a".
      Value k = is_digits(key) && key.size() <= 18 ? Value(static_cast<int64_t>(std::stoll(std::string(key))))
                                                   : Value(key);
      if (Value* x = v.as_dict()->find(k)) return *x;
      throw ValueError("KeyError: " + k.repr());
    }
    if (v.is_list() || v.is_string()) {
      if (!is_digits(key)) throw TypeError(v.type_name() + " indices must be integers or slices, not str");
      // More than 18 digits maps to SIZE_MAX, which is always out of range, so stoul is never
      // given a number it cannot hold.
      const size_t index = key.size() <= 18 ? std::stoul(std::string(key)) : SIZE_MAX;
      if (index >= static_cast<size_t>(length_of(v))) throw IndexError(v.type_name() + " index out of range");
      return get_item(v, Value(static_cast<int64_t>(index)));
    }
    throw TypeError(quoted_type(v) + " object is not subscriptable");
  }

  // kNone means no field has been numbered yet; the first numbered field fixes the mode.
  enum class Numbering { kNone, kAuto, kManual };
  const CallArgs& args_;
  bool markup_;
  const Dict* mapping_;
  Numbering numbering_ = Numbering::kNone;
  size_t next_auto_ = 0;
};

// `fmt % args` with `values` as the arguments; `args` is the one argument
// when it is not a tuple (None for a tuple).
std::string format_with(std::string_view fmt, std::span<const Value> values, const Value& args, bool markup) {
  // A single argument that supports item access (not text) is a mapping for
  // %(key)s and never counts as unconverted.
  const bool mapping_like = args.is_dict() || args.is_list();
  // next counts the positional values used. Each unkeyed conversion takes one, and each '*' takes
  // its own value first.
  size_t next = 0;
  auto next_value = [&]() -> const Value& {
    if (next >= values.size()) throw TypeError("not enough arguments for format string");
    return values[next++];
  };
  std::string out;
  size_t i = 0;
  while (i < fmt.size()) {
    const size_t pct = fmt.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(fmt.substr(i));
      break;
    }
    out.append(fmt.substr(i, pct - i));
    i = pct + 1;
    if (i >= fmt.size()) throw ValueError("incomplete format");
    std::optional<Value> keyed;
    // Parentheses inside the key nest: "%(a(b))s" has the key "a(b)". The loop leaves k one past
    // the closing ')', hence k - i - 2.
    if (fmt[i] == '(') {
      if (!args.is_dict()) throw TypeError("format requires a mapping");
      int depth = 1;
      size_t k = i + 1;
      for (; k < fmt.size() && depth > 0; ++k) {
        if (fmt[k] == '(') ++depth;
        if (fmt[k] == ')') --depth;
      }
      if (depth > 0) throw ValueError("incomplete format key");
      const std::string_view key = fmt.substr(i + 1, k - i - 2);
      Value* found = args.as_dict()->find(key);
      if (found == nullptr) throw ValueError("KeyError: " + Value(key).repr());
      keyed = *found;
      i = k;
    }
    Conversion c;
    for (; i < fmt.size(); ++i) {
      const char f = fmt[i];
      if (f == '-') c.left = true;
      else if (f == '+') c.plus = true;
      else if (f == ' ') c.space = true;
      else if (f == '#') c.alt = true;
      else if (f == '0') c.zero = true;
      else break;
    }
    if (i < fmt.size() && fmt[i] == '*') {
      // '*' takes its value before the converted one: "%*d" % (5, 42) gives "   42". A negative
      // width means left alignment.
      c.width = star_argument(next_value());
      if (c.width < 0) {
        c.left = true;
        c.width = -c.width;
      }
      ++i;
    } else if (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
      c.width = read_number(fmt, i);
    }
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      if (i < fmt.size() && fmt[i] == '*') {
        // A negative precision from '*' becomes 0.
        c.precision = std::max<int64_t>(0, star_argument(next_value()));
        ++i;
      } else {
        c.precision = read_number(fmt, i);
      }
    }
    while (i < fmt.size() && (fmt[i] == 'h' || fmt[i] == 'l' || fmt[i] == 'L')) ++i;
    if (i >= fmt.size()) throw ValueError("incomplete format");
    c.type = fmt[i++];
    // "%%" takes no argument. Flags and width before the second '%' are parsed but do not affect
    // its output.
    if (c.type == '%') {
      out += '%';
      continue;
    }
    // A keyed conversion takes its value from the mapping and leaves the positional count
    // unchanged.
    const Value& v = keyed ? *keyed : next_value();
    const std::string piece = convert_one(v, c, markup);
    RenderBudget::bytes(piece.size());
    out += piece;
  }
  // Values left unused after a tuple are an error: "%s" % (1, 2) fails. A single dict or list
  // never fails here. A single other value always counts once.
  if (next < values.size() && !mapping_like) {
    throw TypeError("not all arguments converted during string formatting");
  }
  return out;
}

}  // namespace

std::string ascii_repr(const Value& value) { return ascii_escape(value.repr()); }

std::string percent_format(std::string_view fmt, const Value& args, bool markup) {
  // Only a tuple is spread into separate arguments. A plain list, or any other value, is one
  // argument: "%s" % [1, 2] prints the whole list.
  if (args.is_list() && args.as_list()->kind == List::Kind::kTuple) {
    return percent_format(fmt, args.as_list()->items, markup);
  }
  return format_with(fmt, std::span<const Value>(&args, 1), args, markup);
}

std::string percent_format(std::string_view fmt, const std::vector<Value>& tuple, bool markup) {
  // Passing None as the single argument means '%(key)' conversions are refused, and any leftover
  // tuple values count as unconverted.
  return format_with(fmt, tuple, Value(), markup);
}

std::string str_format(std::string_view fmt, const CallArgs& args, bool markup, const Dict* mapping) {
  // A fresh Formatter for each call means numbering starts over every time.
  return Formatter(args, markup, mapping).run(fmt, 0);
}

std::string format_value(const Value& value, std::string_view spec_text) {
  if (value.is_string()) {
    // An empty spec returns the text unchanged, without parsing.
    if (spec_text.empty()) return value.as_string();
    return format_text_spec(value.as_string(), parse_spec(spec_text));
  }
  // A bool with no spec prints as its str. With a spec it takes the integer path.
  if (value.is_bool() && spec_text.empty()) return value.str();
  if (value.is_int() || value.is_bool() || value.is_big_int()) return format_int_spec(value, parse_spec(spec_text));
  if (value.is_float()) return format_float_spec(value.as_float(), parse_spec(spec_text));
  // Other types accept only an empty spec, which gives their str.
  if (!spec_text.empty()) {
    throw TypeError("unsupported format string passed to " + value.type_name() + ".__format__");
  }
  return value.str();
}

}  // namespace tavllm::jinja
