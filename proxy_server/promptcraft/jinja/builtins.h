// The built-in filters, tests, globals and methods of the engine: those of
// Jinja2's default environment, and the Python
// methods of str, list and dict that templates call.
#pragma once

#include <optional>
#include <string_view>

#include "promptcraft/jinja/ast.h"
#include "promptcraft/jinja/value.h"

namespace tavllm::jinja {

// nullptr when no filter/test has that name.
FilterFn find_filter(std::string_view name);
TestFn find_test(std::string_view name);

// The global function `name` (range, dict, namespace, cycler, joiner,
// lipsum), or
// nullopt. Globals are created per lookup; they hold no render state.
std::optional<Value> find_global(std::string_view name);

// True when `object` (a str, list or dict) has a method `name`.
bool has_method(const Value& object, std::string_view name);
// Calls method `name` of `object`. REQUIRES: has_method(object, name).
Value call_method(Evaluator& ev, const Value& object, std::string_view name, CallArgs& args);
// A callable value bound to `object` that calls the method (for `x.method`
// read without a call).
Value bound_method(const Value& object, std::string_view name);

}  // namespace tavllm::jinja
