// Python semantics of template values, shared by the evaluator, the filters
// and the methods. Errors are the ones Python raises (TypeError for
// unsupported operands, ArithmeticError for division by zero, OverflowError
// where exact integer arithmetic ends: see big_integer.h), and
// UndefinedError when an undefined value is computed with.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "promptcraft/jinja/ast.h"
#include "promptcraft/jinja/value.h"

namespace tavllm::jinja {

Value get_attribute(const Value& obj, std::string_view name);
// The same with the name's method_kinds known (see builtins.h).
Value get_attribute(const Value& obj, std::string_view name, uint8_t method_kinds);
Value get_item(const Value& obj, const Value& key);
// not, unary - and unary +.
Value unary_op(Op op, const Value& v);
Value binary_op(Op op, const Value& a, const Value& b);
// One comparison (==, !=, <, >, <=, >=, in, not in) as Python does it.
bool compare(Op op, const Value& left, const Value& right);
bool contains(const Value& container, const Value& item);
// The elements a for-loop visits: list items, dict keys, characters.
// Throws TypeError for values that are not iterable.
std::vector<Value> iterate(const Value& v);
// The arguments `*items` and `**mapping` of a call, appended to `args`.
// Each item is charged before it is copied, at every call: a step, and the
// bytes it takes in `args` (held while `args` lives). TypeError when `items`
// is not iterable, `mapping` is not a dict or one of its keys is not text;
// UndefinedError when either is undefined.
void add_spread(CallArgs& args, const Value& items);
void add_keyword_spread(CallArgs& args, const Value& mapping);
// Python's len(); TypeError when the value has none.
int64_t length_of(const Value& v);

// obj[start:stop:step] for texts (in code points) and lists; parts may be
// None.
Value slice_value(const Value& obj, const Value& start, const Value& stop, const Value& step);

}  // namespace tavllm::jinja
