// Fixed texts with printf-style slots, the form in which the system's log
// lines and console messages are written ("Failed to load skill file '%s': %s",
// "  [%s] %lld/%lld (%.1f/s) ...").
//
// Unlike printf, the values are typed and checked at run time, and a text
// value is copied as it is: NUL bytes and "%" in it survive. Numbers are
// formatted exactly as printf formats them.
//
// All functions are pure and thread-safe.
#pragma once

#include <concepts>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

namespace tavllm {

// One value for a slot of format_text. Holds a view of a text: the text must
// outlive the call (temporaries of the calling expression do).
class FormatArg {
 public:
  FormatArg(std::string_view text) : value_(text) {}  // NOLINT: implicit by design
  FormatArg(const std::string& text) : value_(std::string_view(text)) {}
  FormatArg(const char* text) : value_(std::string_view(text)) {}
  template <std::signed_integral T>
  FormatArg(T number) : value_(static_cast<long long>(number)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  FormatArg(T number) : value_(static_cast<unsigned long long>(number)) {}
  template <std::floating_point T>
  FormatArg(T number) : value_(static_cast<double>(number)) {}

  using Value = std::variant<std::string_view, long long, unsigned long long, double>;
  const Value& value() const { return value_; }

 private:
  Value value_;
};

// `format` with each conversion replaced by the next value, in order:
//   %s                       a text, as it is (width and precision count bytes);
//   %d %i (with h/l/ll/z/j/t) a signed or unsigned integer;
//   %u %x %X %o              an integer, as unsigned;
//   %f %F %e %E %g %G %a %A  a number, as double;
//   %%                       one "%".
// Flags, width and precision follow printf. A value of the wrong kind for its
// slot is never read as another type: a text in a number slot is copied as it
// is, a number in a text slot is written as "%lld", "%llu" or "%g" would.
// Slots without a value stay as written; values without a slot are dropped.
// Both are caller faults and assert in debug builds.
std::string format_text(std::string_view format, std::initializer_list<FormatArg> args = {});

}  // namespace tavllm
