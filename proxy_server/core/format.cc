/*
 * Expands printf-style slots one conversion at a time. format_text copies the literal text up to
 * each '%' and parses the flags, width, precision and length itself. A number then goes to
 * snprintf through append_number with a rebuilt conversion, and a text goes to append_text, which
 * pads it without snprintf so its bytes pass unchanged. Values are used in order through one
 * cursor into the argument list, and the value's kind, together with the slot's letter, picks the
 * branch.
 */
#include "core/format.h"

#include <cassert>
#include <cstdio>
#include <optional>
#include <string_view>

namespace tavllm {
namespace {

// Characters accepted in each part of a conversion; a length letter is only skipped, because the
// value's own type sets the length sent to snprintf.
constexpr std::string_view kFlags = "-+ #0";
constexpr std::string_view kLengths = "hljztL";
constexpr std::string_view kSigned = "di";
constexpr std::string_view kUnsigned = "uxXo";
constexpr std::string_view kFloating = "fFeEgGaA";

// printf of one number with the conversion `spec` ("%" flags width precision,
// then the length and letter the value's type needs).
template <typename T>
void append_number(std::string& out, const std::string& spec, T number) {
  // snprintf returns the full length even when it truncates, so a result too long for this buffer
  // is formatted again into a string of exactly that size, the +1 leaving room for the terminator;
  // a negative return appends nothing.
  char small[64];
  const int n = std::snprintf(small, sizeof small, spec.c_str(), number);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof small) {
    out.append(small, static_cast<size_t>(n));
    return;
  }
  std::string big(static_cast<size_t>(n), '\0');
  std::snprintf(big.data(), big.size() + 1, spec.c_str(), number);
  out += big;
}

// A text in a "%s" slot with the slot's flags, width and precision (bytes).
void append_text(std::string& out, std::string_view text, std::string_view flags, size_t width,
                 std::optional<size_t> precision) {
  // Example: "%-5.1s" with "abc": the precision cuts it to "a", the pad is 4, and '-' puts the
  // spaces after it, giving "a    ".
  if (precision && *precision < text.size()) text = text.substr(0, *precision);
  const size_t pad = width > text.size() ? width - text.size() : 0;
  const bool left = flags.find('-') != std::string_view::npos;
  if (!left) out.append(pad, ' ');
  out += text;
  if (left) out.append(pad, ' ');
}

// Leaves `pos` on the first non-digit; no digits gives 0, so "%.f" has precision 0 as in printf.
size_t read_digits(std::string_view format, size_t& pos) {
  size_t value = 0;
  while (pos < format.size() && format[pos] >= '0' && format[pos] <= '9') value = value * 10 + (format[pos++] - '0');
  return value;
}

}  // namespace

std::string format_text(std::string_view format, std::initializer_list<FormatArg> args) {
  std::string out;
  out.reserve(format.size());
  const FormatArg* next = args.begin();
  size_t pos = 0;
  while (pos < format.size()) {
    const size_t percent = format.find('%', pos);
    if (percent == std::string_view::npos) break;
    out.append(format.substr(pos, percent - pos));

    // %[flags][width][.precision][length]letter
    size_t at = percent + 1;
    const size_t flags_begin = at;
    while (at < format.size() && kFlags.find(format[at]) != std::string_view::npos) ++at;
    const std::string_view flags = format.substr(flags_begin, at - flags_begin);
    const size_t width_begin = at;
    const size_t width = read_digits(format, at);
    std::optional<size_t> precision;
    if (at < format.size() && format[at] == '.') {
      ++at;
      precision = read_digits(format, at);
    }
    // Width and precision are kept as written so the rebuilt conversion repeats them; for
    // "%08.3lf" this is "8.3" and the spec becomes "%08.3f".
    const std::string_view width_precision = format.substr(width_begin, at - width_begin);
    while (at < format.size() && kLengths.find(format[at]) != std::string_view::npos) ++at;
    if (at >= format.size()) {  // a "%" that starts no conversion: kept
      // Rewinding to the '%' lets the final append copy the unfinished conversion, such as a
      // trailing "%-5", unchanged.
      pos = percent;
      break;
    }
    const char letter = format[at];
    pos = at + 1;
    if (letter == '%') {
      out += '%';
      continue;
    }
    const bool known = letter == 's' || kSigned.find(letter) != std::string_view::npos ||
                       kUnsigned.find(letter) != std::string_view::npos ||
                       kFloating.find(letter) != std::string_view::npos;
    // An unknown letter (a '*' width among them) or an exhausted argument list leaves the whole
    // conversion text in the output; in release builds, where the asserts vanish, that is the only
    // effect.
    if (!known || next == args.end()) {
      assert(known && "unsupported conversion");
      assert(next != args.end() && "more slots than values");
      out.append(format.substr(percent, pos - percent));
      continue;
    }
    const FormatArg::Value& value = (next++)->value();
    const std::string head = "%" + std::string(flags) + std::string(width_precision);

    if (const auto* text = std::get_if<std::string_view>(&value)) {
      // Width and precision apply to a text only in a "%s" slot; in a number slot the text is
      // copied with no padding.
      append_text(out, *text, flags, letter == 's' ? width : 0, letter == 's' ? precision : std::nullopt);
    } else if (letter == 's') {
      if (const auto* i = std::get_if<long long>(&value)) append_number(out, "%lld", *i);
      if (const auto* u = std::get_if<unsigned long long>(&value)) append_number(out, "%llu", *u);
      if (const auto* d = std::get_if<double>(&value)) append_number(out, "%g", *d);
    } else if (kFloating.find(letter) != std::string_view::npos) {
      const std::string spec = head + letter;
      if (const auto* d = std::get_if<double>(&value)) append_number(out, spec, *d);
      if (const auto* i = std::get_if<long long>(&value)) append_number(out, spec, static_cast<double>(*i));
      if (const auto* u = std::get_if<unsigned long long>(&value)) append_number(out, spec, static_cast<double>(*u));
    } else if (kSigned.find(letter) != std::string_view::npos) {
      // Any length written in the format is replaced by "ll", matching the long long that every
      // integer value is stored as, so "%5hd" becomes "%5lld".
      const std::string spec = head + "ll" + letter;
      if (const auto* d = std::get_if<double>(&value)) append_number(out, "%g", *d);
      if (const auto* i = std::get_if<long long>(&value)) append_number(out, spec, *i);
      if (const auto* u = std::get_if<unsigned long long>(&value)) append_number(out, spec, static_cast<long long>(*u));
    } else {
      const std::string spec = head + "ll" + letter;
      if (const auto* d = std::get_if<double>(&value)) append_number(out, "%g", *d);
      if (const auto* i = std::get_if<long long>(&value)) append_number(out, spec, static_cast<unsigned long long>(*i));
      if (const auto* u = std::get_if<unsigned long long>(&value)) append_number(out, spec, *u);
    }
  }
  out.append(format.substr(pos));
  // Values still left here had no slot and are dropped.
  assert(next == args.end() && "more values than slots");
  return out;
}

}  // namespace tavllm
