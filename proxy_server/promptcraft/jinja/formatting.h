// Python's two string-formatting languages over template values: the
// printf-style `text % args` and str.format with its format-spec
// mini-language (format(value, spec)).
//
// Errors are Python's: TypeError for a value of the wrong kind or a wrong
// argument count, ValueError for a malformed format or spec (a missing key
// is "KeyError: 'k'" as a ValueError, as elsewhere in the engine),
// IndexError for a positional field past the arguments, OverflowError for
// a %c or {:c} beyond the code points.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "promptcraft/jinja/value.h"

namespace tavllm::jinja {

// `fmt % args`: a tuple gives the positional arguments, a dict serves
// %(key)s fields, anything else is the one argument. With `markup` (Markup's
// % operator) text arguments are HTML-escaped before they are padded.
std::string percent_format(std::string_view fmt, const Value& args, bool markup);
// The same with `tuple` as the tuple of arguments (read in place).
std::string percent_format(std::string_view fmt, const std::vector<Value>& tuple, bool markup);

// fmt.format(*args, **kwargs); with `markup` (Markup.format) each formatted
// field that is not itself markup is HTML-escaped. format_map passes the
// mapping as `mapping` (keyword arguments are then not used).
std::string str_format(std::string_view fmt, const CallArgs& args, bool markup,
                       const Dict* mapping = nullptr);

// format(value, spec).
std::string format_value(const Value& value, std::string_view spec);

// Python's ascii(): repr with every character beyond ASCII escaped.
std::string ascii_repr(const Value& value);

}  // namespace tavllm::jinja
