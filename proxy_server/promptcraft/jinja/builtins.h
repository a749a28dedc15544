// The built-in filters, tests, globals and methods of the engine: those of
// Jinja2's default environment, and the Python methods of str, list, tuple,
// range and dict that templates call.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "promptcraft/jinja/ast.h"
#include "promptcraft/jinja/value.h"

namespace tavllm::jinja {

// Every built-in filter, test, global and method has a name of at most this
// many bytes: a longer one (a template may ask with a text of any size) is
// none of them, known without hashing or copying it.
inline constexpr size_t kLongestBuiltinName = 32;

// nullptr when no filter/test has that name.
FilterFn find_filter(std::string_view name);
TestFn find_test(std::string_view name);

// The global function `name` (range, dict, namespace, cycler, joiner,
// lipsum), or
// nullopt. Globals are created per lookup; they hold no render state.
std::optional<Value> find_global(std::string_view name);

// Which kinds of value have a method `name` (kMethodOf* bits), so that an
// attribute read can be classified once, when the template is compiled.
inline constexpr uint8_t kMethodOfStr = 1, kMethodOfList = 2, kMethodOfTuple = 4, kMethodOfDict = 8;
uint8_t method_kinds(std::string_view name);
// True when `object` (a str, list or dict) has a method `name`, given as the
// name or as its method_kinds.
bool has_method(const Value& object, std::string_view name);
bool has_method(const Value& object, uint8_t kinds);
// Calls method `name` of `object`. REQUIRES: has_method(object, name).
Value call_method(Evaluator& ev, const Value& object, std::string_view name, CallArgs& args);
// A callable value bound to `object` that calls the method (for `x.method`
// read without a call).
Value bound_method(const Value& object, std::string_view name);

}  // namespace tavllm::jinja
