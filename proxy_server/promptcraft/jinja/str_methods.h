// The methods of Python's str that templates call, with Python's positional
// and keyword arguments; other arguments raise TypeError as Python does.
#pragma once

#include <string>
#include <string_view>

#include "core/text.h"
#include "promptcraft/jinja/value.h"

namespace tavllm::jinja {

// True when str has a public method `name`.
bool is_str_method(std::string_view name);

// Calls str method `name` on `self` (a text value; Markup text escapes its
// text arguments and returns Markup, as markupsafe does).
// REQUIRES: self.is_string() && is_str_method(name).
Value call_str_method(const Value& self, std::string_view name, CallArgs& args);

// Checks of arguments shared with the list and dict methods: a method whose
// arguments are positional only takes between `min` and `max` of them.
void check_positional(const CallArgs& args, std::string_view method, size_t min, size_t max);

// The code points of `s` (invalid bytes as U+FFFD) for the builtins that
// work on characters: four bytes each, checked against the render's byte
// budget before they are made and read at its rate of steps.
std::u32string code_points(std::string_view s);

// A case mapping of `s`, its result charged against the render's byte budget
// as it grows, a piece at a time (working memory: the text returned is
// charged again as built). Reading `s` is the caller's to charge.
std::string case_mapped(std::string_view s, text::Casing how);

}  // namespace tavllm::jinja
