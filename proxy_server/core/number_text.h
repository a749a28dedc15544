// Reading a text as a number, as the scripting language's float() and int()
// read a string.
//
// Accepted around the number: white space of the system's class except
// U+001C..U+001F (which those readers refuse). Digits may be decimal digits of
// any script (U+0661, U+FF11, ...), and single underscores may stand between
// two digits. No hexadecimal, no locale, no thousands separators.
//   float: [sign] (digits [. [digits]] | . digits) [(e|E) [sign] digits],
//          or inf, infinity, nan in any case, with an optional sign.
//          Overflow gives an infinity, underflow a zero (1e400 -> inf).
//   int:   [sign] digits; "5.0" and "1e3" are not integers. A value beyond
//          the 64-bit range reads as the nearest double.
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tavllm::text {

// The float the text reads as, or nullopt when it is not a float literal.
std::optional<double> read_float(std::string_view s);

// An integer reading: exact when it fits int64_t, else the nearest double.
using IntReading = std::variant<int64_t, double>;

// The integer the text reads as (base 10), or nullopt when it is not one.
std::optional<IntReading> read_int(std::string_view s);

// The same reading kept exact: the integer's decimal literal "[-]digits" in
// ASCII (sign "+", underscores and surrounding space dropped, leading zeros
// kept), for json_integer() to hold at any size; nullopt when the text is
// not an integer.
std::optional<std::string> read_int_digits(std::string_view s);

// The text as the readers above take it, for readers of other bases: the
// characters between the surrounding white space in ASCII, decimal digits of
// every script as '0'..'9'; nullopt when it is not valid UTF-8 or another
// character beyond ASCII remains. Holds no more than the text's size.
std::optional<std::string> ascii_number_text(std::string_view s);

}  // namespace tavllm::text
