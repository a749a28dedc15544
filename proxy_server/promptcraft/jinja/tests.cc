// Jinja2's built-in tests.
#include "promptcraft/jinja/builtins.h"

#include <cstring>
#include <string>
#include <unordered_map>

#include "core/errors.h"
#include "core/text.h"
#include "promptcraft/jinja/evaluator.h"
#include "promptcraft/jinja/str_methods.h"

namespace tavllm::jinja {
namespace {

// Returns the test's one argument, the first positional; with none given it raises TypeError, and
// keyword arguments are not read here.
const Value& arg(const CallArgs& a, std::string_view test) {
  if (a.positional.empty()) {
    throw TypeError(std::string(test) + "() missing 1 required positional argument");
  }
  return a.positional[0];
}

bool t_defined(Evaluator&, const Value& v, CallArgs&) { return !v.is_undefined(); }
bool t_undefined(Evaluator&, const Value& v, CallArgs&) { return v.is_undefined(); }
bool t_none(Evaluator&, const Value& v, CallArgs&) { return v.is_none(); }
bool t_boolean(Evaluator&, const Value& v, CallArgs&) { return v.is_bool(); }
// Only booleans pass true and false: 0, "" and None are neither true nor false.
bool t_false(Evaluator&, const Value& v, CallArgs&) { return v.is_bool() && !v.as_bool(); }
bool t_true(Evaluator&, const Value& v, CallArgs&) { return v.is_bool() && v.as_bool(); }
bool t_integer(Evaluator&, const Value& v, CallArgs&) { return v.is_int() || v.is_big_int(); }
bool t_float(Evaluator&, const Value& v, CallArgs&) { return v.is_float(); }
bool t_number(Evaluator&, const Value& v, CallArgs&) { return v.is_number(); }
bool t_string(Evaluator&, const Value& v, CallArgs&) { return v.is_string(); }
bool t_mapping(Evaluator&, const Value& v, CallArgs&) { return v.is_dict(); }
// Undefined iterates as empty and has a length, as in Jinja2.
bool t_iterable(Evaluator&, const Value& v, CallArgs&) {
  // Lists count as sequences only when indexable, while every list is iterable; text, dicts and
  // undefined values are both.
  return v.is_string() || v.is_list() || v.is_dict() || v.is_undefined();
}
bool t_sequence(Evaluator&, const Value& v, CallArgs&) {
  return v.is_string() || v.is_dict() || v.is_undefined() ||
         (v.is_list() && v.as_list()->indexable());
}
// Only objects that report themselves callable pass; no other kind of value passes.
bool t_callable(Evaluator&, const Value& v, CallArgs&) {
  return v.is_object() && v.as_object()->callable();
}
bool t_sameas(Evaluator&, const Value& v, CallArgs& a) {
  const Value& o = arg(a, "sameas");
  // None is the same only as None, so None sameas 0 is false.
  if (v.is_none() || o.is_none()) return v.is_none() && o.is_none();
  if (v.is_bool() && o.is_bool()) return v.as_bool() == o.as_bool();
  // Lists, dicts and objects compare by identity, so two equal but separate lists are not the
  // same.
  if (v.is_list() && o.is_list()) return v.as_list() == o.as_list();
  if (v.is_dict() && o.is_dict()) return v.as_dict() == o.as_dict();
  if (v.is_object() && o.is_object()) return v.as_object() == o.as_object();
  // Texts and numbers are immutable and copied here, so the same value read
  // twice (x is sameas x) is the same object; equal ints and texts count as
  // the same, as Python's interned constants do.
  if (v.is_int() && o.is_int()) return v.as_int() == o.as_int();
  // Big integers compare by value, like small ones.
  if (v.is_big_int() && o.is_big_int()) return values_equal(v, o);
  if (v.is_float() && o.is_float()) {
    // Floats compare by their bytes: 0.0 and -0.0 differ, while a NaN read twice is the same as
    // itself.
    return std::memcmp(&std::get<double>(v.storage()), &std::get<double>(o.storage()), sizeof(double)) == 0;
  }
  // Markup and plain text with equal characters are not the same.
  if (v.is_string() && o.is_string()) return v.as_string() == o.as_string() && v.is_markup() == o.is_markup();
  // Values of different kinds never match: 1 sameas 1.0 and 1 sameas True are both false.
  return false;
}
// Never true, since there is no autoescaping to mark values.
bool t_escaped(Evaluator&, const Value&, CallArgs&) { return false; }
// Python's value % 2 == r (Jinja2's odd and even): integers by their parity,
// floats by their remainder (2.5 and inf are neither odd nor even), texts
// through %-formatting ("%d" % 2 is "2", neither), anything else a
// TypeError.
bool remainder_by_two_is(const Value& v, int64_t r) {
  // Booleans count through int_like, so True is odd. Masking -3 gives 1, as -3 % 2 does.
  if (v.is_int() || v.is_bool()) return (v.int_like() & 1) == r;  // two's complement: -3 & 1 is -3 % 2
  // The last printed decimal digit decides; a minus sign is at the front, so "-17" ends in 7,
  // which is odd.
  if (v.is_big_int()) return (v.str().back() - '0') % 2 == r;
  // Other kinds go through Python's %, whose result must equal r: 4.0 % 2 is 0.0, equal to 0, so
  // 4.0 is even; 2.5 % 2 is 0.5, so it is neither.
  return values_equal(binary_op(Op::kMod, v, Value(int64_t{2})), Value(r));
}
bool t_odd(Evaluator&, const Value& v, CallArgs&) { return remainder_by_two_is(v, 1); }
bool t_even(Evaluator&, const Value& v, CallArgs&) { return remainder_by_two_is(v, 0); }
bool t_divisibleby(Evaluator&, const Value& v, CallArgs& a) {
  // Whatever % gives (floats too) is compared with 0, so 6 divisibleby 3 and 6.0 divisibleby 3
  // both pass.
  Value r = binary_op(Op::kMod, v, arg(a, "divisibleby"));
  return values_equal(r, Value(int64_t{0}));
}
bool t_eq(Evaluator&, const Value& v, CallArgs& a) { return values_equal(v, arg(a, "eq")); }
bool t_ne(Evaluator&, const Value& v, CallArgs& a) { return !values_equal(v, arg(a, "ne")); }
bool t_lt(Evaluator&, const Value& v, CallArgs& a) { return values_less(v, arg(a, "lt")); }
bool t_gt(Evaluator&, const Value& v, CallArgs& a) { return values_less(arg(a, "gt"), v); }
bool t_le(Evaluator&, const Value& v, CallArgs& a) {
  // Less-or-equal is built from the two primitives, so each operand is compared twice.
  return values_less(v, arg(a, "le")) || values_equal(v, arg(a, "le"));
}
bool t_ge(Evaluator&, const Value& v, CallArgs& a) {
  return values_less(arg(a, "ge"), v) || values_equal(v, arg(a, "ge"));
}
// The argument is the container and the tested value the item looked for.
bool t_in(Evaluator&, const Value& v, CallArgs& a) { return contains(arg(a, "in"), v); }
bool has_cased(const std::string& s, bool upper) {
  bool cased = false;
  // Each code point is case-mapped alone. Characters whose lower and upper forms agree (digits,
  // spaces) are skipped; one cased character in the wrong case fails at once, and at least one
  // cased character is needed, so "abc1" is lower but "123" is neither.
  for (char32_t c : code_points(s)) {
    std::string one;
    text::append_utf8(one, c);
    const std::string lo = text::to_lower(one), up = text::to_upper(one);
    if (lo == up) continue;
    if (upper ? one != up : one != lo) return false;
    cased = true;
  }
  return cased;
}
// Values are tested by their printed text, so True prints as "True" and is neither lower nor
// upper.
bool t_lower(Evaluator&, const Value& v, CallArgs&) { return has_cased(v.str(), false); }
bool t_upper(Evaluator&, const Value& v, CallArgs&) { return has_cased(v.str(), true); }
bool t_filter(Evaluator&, const Value& v, CallArgs&) {
  // Only text naming a built-in filter passes; other kinds are false, not an error.
  return v.is_string() && find_filter(v.as_string()) != nullptr;
}
bool t_test(Evaluator&, const Value& v, CallArgs&) {
  return v.is_string() && find_test(v.as_string()) != nullptr;
}

// Jinja2's tests take the value and at most one argument: more positional
// arguments, or a keyword for a test without one, are refused (TypeError),
// as Python refuses them.
template <TestFn F, size_t N>
bool taking(Evaluator& ev, const Value& v, CallArgs& a) {
  // A test with no argument also refuses keywords; for a one-argument test keywords pass through
  // unchecked.
  if (a.positional.size() > N || (N == 0 && !a.keyword.empty())) {
    throw TypeError("the test takes " + std::to_string(N) + " positional argument(s) besides the value (" +
                    std::to_string(a.positional.size()) + " given)");
  }
  return F(ev, v, a);
}
template <TestFn F>
constexpr TestFn kUnary = taking<F, 0>;
template <TestFn F>
constexpr TestFn kBinary = taking<F, 1>;

}  // namespace

TestFn find_test(std::string_view name) {
  // Names longer than any built-in are refused before the table is searched.
  if (name.size() > kLongestBuiltinName) return nullptr;
  // Built once and never destroyed. Aliases share one function: "equalto", "==" and "eq" all map
  // to t_eq.
  static const auto* table = new std::unordered_map<std::string_view, TestFn>{
      {"defined", kUnary<t_defined>},   {"undefined", kUnary<t_undefined>}, {"none", kUnary<t_none>},
      {"boolean", kUnary<t_boolean>},   {"false", kUnary<t_false>},         {"true", kUnary<t_true>},
      {"integer", kUnary<t_integer>},   {"float", kUnary<t_float>},         {"number", kUnary<t_number>},
      {"string", kUnary<t_string>},     {"mapping", kUnary<t_mapping>},     {"iterable", kUnary<t_iterable>},
      {"sequence", kUnary<t_sequence>}, {"callable", kUnary<t_callable>},   {"sameas", kBinary<t_sameas>},
      {"escaped", kUnary<t_escaped>},   {"odd", kUnary<t_odd>},             {"even", kUnary<t_even>},
      {"divisibleby", kBinary<t_divisibleby>},
      {"eq", kBinary<t_eq>}, {"equalto", kBinary<t_eq>}, {"==", kBinary<t_eq>},
      {"ne", kBinary<t_ne>}, {"!=", kBinary<t_ne>},
      {"lt", kBinary<t_lt>}, {"lessthan", kBinary<t_lt>}, {"<", kBinary<t_lt>},
      {"le", kBinary<t_le>}, {"<=", kBinary<t_le>},
      {"gt", kBinary<t_gt>}, {"greaterthan", kBinary<t_gt>}, {">", kBinary<t_gt>},
      {"ge", kBinary<t_ge>}, {">=", kBinary<t_ge>},
      {"in", kBinary<t_in>}, {"lower", kUnary<t_lower>}, {"upper", kUnary<t_upper>},
      {"filter", kUnary<t_filter>}, {"test", kUnary<t_test>},
  };
  auto it = table->find(name);
  // An unknown name yields nullptr, which find_test's callers and the filter and test tests above
  // read as "no such test".
  return it == table->end() ? nullptr : it->second;
}

}  // namespace tavllm::jinja
