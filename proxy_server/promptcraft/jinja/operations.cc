// Python semantics of template values: attribute and item access, slicing,
// membership, iteration, length, arithmetic and comparison.
#include "promptcraft/jinja/operations.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "core/errors.h"
#include "core/text.h"
#include "core/text_search.h"
#include "promptcraft/jinja/big_integer.h"
#include "promptcraft/jinja/budget.h"
#include "promptcraft/jinja/builtins.h"
#include "promptcraft/jinja/errors.h"
#include "promptcraft/jinja/formatting.h"

namespace tavllm::jinja {
namespace {

// Names the operand's kind for error messages: "None" for None, else its type name followed by
// "object".
std::string object_type_repr(const Value& v) {
  if (v.is_none()) return "None";
  return v.type_name() + " object";
}

// The attribute miss is returned as an undefined value, not thrown, so the template can still test
// it or fall back to a default.
Value undefined_attribute(const Value& obj, std::string_view name) {
  return Value::missing_attribute(object_type_repr(obj), name);
}

// The key is shown by its repr, cut to kNamedTextLimit, so a huge key cannot make a huge message.
Value undefined_element(const Value& obj, const Value& key) {
  return Value::undefined(object_type_repr(obj) + " has no element " +
                          text::cut_marked(key.repr(), kNamedTextLimit));
}

// Builds Python's TypeError text from both operands' quoted type names; never returns.
[[noreturn]] void unsupported(std::string_view op, const Value& a, const Value& b) {
  throw TypeError("unsupported operand type(s) for " + std::string(op) + ": " + quoted_type(a) +
                  " and " + quoted_type(b));
}

// a + b, a - b and a * b of two int64_t values: a big integer when the
// result leaves the int64_t range.
Value add_ints(int64_t a, int64_t b) {
  // The builtin does the wrapping arithmetic and reports the overflow; on overflow the int128
  // result, which always fits, becomes a big integer.
  int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return integer_value(int128{a} + b);
  return Value(r);
}

Value sub_ints(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_sub_overflow(a, b, &r)) return integer_value(int128{a} - b);
  return Value(r);
}

Value mul_ints(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return integer_value(int128{a} * b);
  return Value(r);
}

// Python floors the quotient toward negative infinity, while C++ truncates toward zero: -7 // 2
// gives q = -3, the remainder is nonzero and the signs differ, so q becomes -4.
Value floor_div(int64_t a, int64_t b) {
  if (b == 0) throw ArithmeticError("integer division or modulo by zero");
  // INT64_MIN / -1 overflows int64_t, so it is negated in int128 and returned as a big integer.
  if (a == std::numeric_limits<int64_t>::min() && b == -1) return integer_value(-int128{a});
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return Value(q);
}

int64_t floor_mod(int64_t a, int64_t b) {
  if (b == 0) throw ArithmeticError("integer division or modulo by zero");
  // Any integer modulo -1 is 0; returning early also keeps INT64_MIN % -1 from being evaluated,
  // which overflows.
  if (b == -1) return 0;
  int64_t r = a % b;
  // The remainder takes the divisor's sign, as in Python: -7 % 3 gives r = -1, which becomes 2.
  if (r != 0 && ((r < 0) != (b < 0))) r += b;
  return r;
}

// Same rule for floats: fmod(-1.0, 3.0) is -1.0, which becomes 2.0. A zero result gets the
// divisor's sign, so 1.0 % -1.0 is -0.0.
double float_mod(double a, double b) {
  if (b == 0) throw ArithmeticError("float modulo");
  double r = std::fmod(a, b);
  if (r != 0 && ((r < 0) != (b < 0))) r += b;
  if (r == 0) r = std::copysign(0.0, b);
  return r;
}

// The bytes a copy of `items` builds: the items and the texts they hold.
uint64_t copy_size(const std::vector<Value>& items) {
  // Each item's slot counts, and a text item adds its byte length on top.
  uint64_t n = items.size() * sizeof(Value);
  for (const auto& v : items) {
    if (const auto* s = std::get_if<std::string>(&v.storage())) n += s->size();
  }
  return n;
}

// `items` n times over, within the render's budget: the size is checked
// before anything is built, and nothing repeated is nothing however large n.
std::vector<Value> repeat(const std::vector<Value>& items, int64_t n) {
  // An empty result is returned before any budget charge, so [] * 10**18 or a zero or negative
  // count costs nothing.
  if (items.empty() || n <= 0) return {};
  // Copying the items charges their texts as it goes; the whole is checked first.
  RenderBudget::require(static_cast<uint64_t>(n), copy_size(items));
  // The Value slots of all n copies are charged here, and n steps below. Only after that is the
  // vector reserved, so a count too large for the budget fails before any allocation.
  RenderBudget::bytes(static_cast<uint64_t>(n), items.size() * sizeof(Value));
  RenderBudget::steps(static_cast<uint64_t>(n));
  std::vector<Value> out;
  out.reserve(items.size() * static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) out.insert(out.end(), items.begin(), items.end());
  return out;
}

std::string repeat_text(const std::string& s, int64_t n) {
  // As with lists, an empty text or a non-positive count gives an empty result with no charge;
  // otherwise all n * size bytes are charged before the reserve.
  if (s.empty() || n <= 0) return {};
  RenderBudget::bytes(static_cast<uint64_t>(n), s.size());
  const size_t total = s.size() * static_cast<size_t>(n);
  std::string out;
  out.reserve(total);
  out = s;
  // Doubling: a few long copies instead of n short ones.
  while (out.size() < total) out.append(out, 0, std::min(out.size(), total - out.size()));
  return out;
}

// A Python slice over a sequence of `len` items: `count` indexes from
// `first` by `step` (slice.indices, with the clamped start and stop).
struct SliceIndexes {
  // Index of the first item taken, already clamped; for a negative step it may be len - 1.
  int64_t first = 0;
  int64_t step = 1;
  // How many items the slice takes; zero when the bounds cross in the direction of the step.
  size_t count = 0;
  // The clamped start and stop, kept so that a slice of a range can map them onto the range's own
  // numbers.
  std::pair<int64_t, int64_t> bounds;
  // Index of the k-th item taken; for each k below count it lies in [0, len).
  size_t at(size_t k) const { return static_cast<size_t>(first + static_cast<int64_t>(k) * step); }
};

SliceIndexes slice_indexes(int64_t len, const Value& start, const Value& stop, const Value& step) {
  // None or undefined means the part is absent. A bool counts as an integer, as in Python.
  auto as_index = [&step](const Value& v) -> std::optional<int64_t> {
    if (v.is_none() || v.is_undefined()) return std::nullopt;
    if (v.is_int() || v.is_bool()) return v.int_like();
    // Bounds beyond any length clamp as Python clamps them.
    if (v.is_big_int() && &v != &step) {
      return compare_numbers(v, Value(int64_t{0})) < 0 ? std::numeric_limits<int64_t>::min()
                                                        : std::numeric_limits<int64_t>::max();
    }
    // A big-integer step cannot be clamped like a bound, so it raises the index overflow error.
    if (v.is_big_int()) throw_index_overflow();
    throw TypeError("slice indices must be integers or None");
  };
  // An absent step is 1. The step is read first because the defaults and the clamping of start and
  // stop depend on its sign.
  const int64_t st = as_index(step).value_or(1);
  if (st == 0) throw ValueError("slice step cannot be zero");
  auto clamp = [&](std::optional<int64_t> i, int64_t dflt) {
    if (!i) return dflt;
    int64_t v = *i;
    // A negative index counts from the end; one below -len becomes -len - 1 so that the clamp
    // below pins it. Example with len 5: -10 becomes -6, then 0 for a positive step or -1 for a
    // negative one.
    if (v < 0) v = v < -len ? -len - 1 : v + len;
    if (st > 0) return std::clamp<int64_t>(v, 0, len);
    return std::clamp<int64_t>(v, -1, len - 1);
  };
  SliceIndexes r;
  r.step = st;
  // Defaults follow Python: a positive step runs from 0 to len, a negative one from len - 1 down
  // to -1 (exclusive).
  r.first = clamp(as_index(start), st > 0 ? 0 : len - 1);
  const int64_t e = clamp(as_index(stop), st > 0 ? len : -1);
  r.bounds = {r.first, e};
  // (Both bounds lie in [-1, len]: no overflow below. The step's size is
  // taken unsigned: -st overflows at INT64_MIN.)
  if (st > 0 && r.first < e) r.count = static_cast<size_t>((e - r.first - 1) / st + 1);
  if (st < 0 && r.first > e) {
    // Example: len 5 with every part absent except step -2 gives first 4 and e = -1, so (4 + 1 -
    // 1) / 2 + 1 = 3 items: 4, 2, 0.
    r.count = static_cast<size_t>(static_cast<uint64_t>(r.first - e - 1) / (0 - static_cast<uint64_t>(st)) + 1);
  }
  return r;
}

// A member of a viewed JSON object found in place, or nullptr. Large
// objects become the render's indexed Dict instead (see Dict).
const Json* view_member(const Value& obj, std::string_view name) {
  // A linear scan in member order, comparing keys with same_text; the first matching key wins.
  const auto& members = obj.json_node()->get_ref<const Json::object_t&>();
  for (const auto& [k, v] : members) {
    if (same_text(k, name)) return &v;
  }
  return nullptr;
}

// Reads of a view go to the JSON node while it is unchanged and small.
bool read_in_place(const Value& obj) {
  // A changed view scope, or an object with at least Dict::kIndexFrom members, takes the Dict path
  // in the callers instead.
  return obj.is_view() && ViewScope::pristine() &&
         (!obj.json_node()->is_object() || obj.json_node()->size() < Dict::kIndexFrom);
}

}  // namespace

Value slice_value(const Value& obj, const Value& start, const Value& stop, const Value& step) {
  obj.require_defined();
  if (obj.is_string()) {
    const std::string& s = obj.as_string();
    // The text is charged as scanned once before the byte check below walks it.
    RenderBudget::scan(s.size());
    std::string out;
    // Pure ASCII allows indexing bytes directly, with no decoding.
    if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
      // A character is a byte.
      const SliceIndexes ix = slice_indexes(static_cast<int64_t>(s.size()), start, stop, step);
      RenderBudget::bytes(ix.count);
      // With step 1 the taken items are contiguous, so one substr copies them. When count is 0,
      // at(0) is first, which a positive step clamps to [0, len], so substr does not throw.
      if (ix.step == 1) return Value::text_like(s.substr(ix.at(0), ix.count), obj);
      out.resize(ix.count);
      for (size_t k = 0; k < ix.count; ++k) out[k] = s[ix.at(k)];
      return Value::text_like(std::move(out), obj);
    }
    RenderBudget::Scratch decoded;
    // Charges the decoded code points, at most one per byte of the text.
    decoded.add(s.size(), sizeof(char32_t));
    // Invalid UTF-8 decodes with replacement characters, so a broken byte counts as one code
    // point.
    const std::u32string cps = text::to_u32(text::decode_utf8_replace(s));
    const SliceIndexes ix = slice_indexes(static_cast<int64_t>(cps.size()), start, stop, step);
    uint64_t size = 0;
    for (size_t k = 0; k < ix.count; ++k) {
      const char32_t c = cps[ix.at(k)];
      // Each code point's UTF-8 length, by its range (1 to 4 bytes), so the output's exact size is
      // charged and reserved before it is built.
      size += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    }
    RenderBudget::bytes(size);
    out.reserve(size);
    for (size_t k = 0; k < ix.count; ++k) text::append_utf8(out, cps[ix.at(k)]);
    return Value::text_like(std::move(out), obj);
  }
  // Only an indexable list is sliced; anything else reaches the undefined result at the end.
  if (obj.is_list() && obj.as_list()->indexable()) {
    const List& l = *obj.as_list();
    const SliceIndexes ix = slice_indexes(static_cast<int64_t>(l.items.size()), start, stop, step);
    const std::pair<int64_t, int64_t> bounds = ix.bounds;
    // A step per item copied: a look-back slicing messages[:i] at every
    // message walks as many items as a loop over them.
    RenderBudget::steps(ix.count);
    std::vector<Value> r;
    r.reserve(ix.count);
    for (size_t k = 0; k < ix.count; ++k) r.push_back(l.items[ix.at(k)]);
    // The result keeps the source's kind, so a tuple slice stays a tuple.
    ListPtr out = make_list(std::move(r), l.kind);
    if (l.kind == List::Kind::kRange) {
      // A slice of a range is a range: Python maps the clamped bounds.
      const int64_t slice_step = step.is_none() || step.is_undefined() ? 1 : step.int_like();
      out->range_step = l.range_step * slice_step;
      // Example: range(10, 20, 2) has 5 items; [1:4] has bounds 1 and 4, so the new range has
      // start 12, stop 18 and step 2, holding 12, 14 and 16.
      out->range_start = l.range_start + bounds.first * l.range_step;
      out->range_stop = l.range_start + bounds.second * l.range_step;
    }
    return Value(out);
  }
  return Value::undefined(object_type_repr(obj) + " has no element slice");
}


Value get_attribute(const Value& obj, std::string_view name) {
  // Looks up the name's method kinds, then does the full lookup below.
  return get_attribute(obj, name, method_kinds(name));
}

Value get_attribute(const Value& obj, std::string_view name, uint8_t kinds) {
  obj.require_defined();
  // An in-place JSON object goes to its member, unless the name is a method of that object.
  if (read_in_place(obj) && obj.json_node()->is_object() && !has_method(obj, kinds)) {
    if (const Json* member = view_member(obj, name)) return Value::view(*member);
    return undefined_attribute(obj, name);
  }
  if (obj.is_dict()) {
    // On a dict a method name wins over a key of the same name, so d.items is the method even when
    // d has an "items" key.
    if (has_method(obj, kinds)) return bound_method(obj, name);
    if (Value* v = obj.as_dict()->find(name)) return *v;
    return undefined_attribute(obj, name);
  }
  // A group tuple answers its two fields by name: item 0 as grouper and item 1 as list.
  if (obj.is_list() && obj.as_list()->group_tuple) {
    if (name == "grouper") return obj.as_list()->items[0];
    if (name == "list") return obj.as_list()->items[1];
  }
  // Texts and lists have no attributes other than their methods.
  if (obj.is_string() || obj.is_list()) {
    if (has_method(obj, kinds)) return bound_method(obj, name);
    return undefined_attribute(obj, name);
  }
  if (obj.is_object()) {
    // A host object resolves the name through its own get_attr.
    if (auto v = obj.as_object()->get_attr(name)) return *v;
    return undefined_attribute(obj, name);
  }
  return undefined_attribute(obj, name);
}

Value get_item(const Value& obj, const Value& key) {
  obj.require_defined();
  // A text view is skipped here and handled by the text indexing below, in code points.
  if (read_in_place(obj) && !obj.is_string()) {
    const Json& node = *obj.json_node();
    if (node.is_object() && key.is_string()) {
      if (const Json* member = view_member(obj, key.as_string())) return Value::view(*member);
      // A missing member falls back to attribute lookup, so a method name still resolves through
      // obj["name"].
      return get_attribute(obj, key.as_string());
    }
    if (node.is_array() && (key.is_int() || key.is_bool())) {
      int64_t i = key.int_like();
      const int64_t n = static_cast<int64_t>(node.size());
      // A negative index counts from the end, as in Python: -1 on 3 elements is 2.
      if (i < 0) i += n;
      if (i >= 0 && i < n) return Value::view(node[static_cast<size_t>(i)]);
      return undefined_element(obj, key);
    }
  }
  if (obj.is_dict()) {
    // A dict key match, including int keys; a miss falls to the attribute fallback or to an
    // undefined element below.
    if (Value* v = obj.as_dict()->find(key)) return *v;
  } else if (obj.is_list() && obj.as_list()->indexable() && (key.is_int() || key.is_bool())) {
    const auto& items = obj.as_list()->items;
    int64_t i = key.int_like();
    const int64_t n = static_cast<int64_t>(items.size());
    if (i < 0) i += n;
    if (i >= 0 && i < n) return items[static_cast<size_t>(i)];
  } else if (obj.is_string() && (key.is_int() || key.is_bool())) {
    const std::string& s = obj.as_string();
    int64_t i = key.int_like();
    // Indexes and bounds are in code points, not bytes, so a multibyte character is returned
    // whole.
    const int64_t n = static_cast<int64_t>(text::length(s));
    if (i < 0) i += n;
    if (i >= 0 && i < n) {
      return Value::text_like(std::string(text::substr(s, static_cast<size_t>(i), 1)), obj);
    }
  }
  // A text key that found no item is tried as an attribute, as Jinja does.
  if (key.is_string()) return get_attribute(obj, key.as_string());
  return undefined_element(obj, key);
}

bool contains(const Value& container, const Value& item) {
  if (container.is_string()) {
    if (!item.is_string()) {
      // An undefined left operand is rejected by require_defined before the TypeError is built.
      item.require_defined();
      throw TypeError("'in <string>' requires string as left operand, not " + item.type_name());
    }
    RenderBudget::scan(container.as_string().size());
    // Substring search: "" in any text is true, as in Python.
    return text::find(container.as_string(), item.as_string()) != std::string::npos;
  }
  if (container.is_list()) {
    // The whole list is charged up front, even when a match is found early.
    RenderBudget::steps(container.as_list()->items.size());
    for (const auto& v : container.as_list()->items) {
      if (values_equal(v, item)) return true;
    }
    return false;
  }
  if (container.is_dict()) {
    // Unhashable keys raise as Python's dict lookup does, rather than just answering false.
    if (item.is_list() && item.as_list()->unhashable()) throw TypeError("unhashable type: " + quoted_type(item));
    if (item.is_dict()) throw TypeError("unhashable type: 'dict'");
    return container.as_dict()->find(item) != nullptr;
  }
  // Membership in an undefined value is false rather than an error; other containers raise
  // TypeError.
  if (container.is_undefined()) return false;
  throw TypeError("argument of type " + quoted_type(container) + " is not iterable");
}

std::vector<Value> iterate(const Value& v) {
  if (v.is_view() && !v.is_string() && ViewScope::pristine()) {
    const Json& node = *v.json_node();
    RenderBudget::steps(node.size());
    std::vector<Value> out;
    out.reserve(node.size());
    if (node.is_array()) {
      for (const auto& e : node) out.push_back(Value::view(e));
    } else {
      // Iterating a JSON object yields its keys, like a dict.
      for (auto e = node.begin(); e != node.end(); ++e) out.emplace_back(e.key());
    }
    return out;
  }
  if (v.is_list()) {
    RenderBudget::steps(v.as_list()->items.size());
    return v.as_list()->items;
  }
  if (v.is_dict()) {
    RenderBudget::steps(v.as_dict()->items.size());
    std::vector<Value> out;
    out.reserve(v.as_dict()->items.size());
    for (const auto& [k, x] : v.as_dict()->items) out.push_back(k);
    return out;
  }
  if (v.is_string()) {
    std::vector<Value> out;
    const std::string& s = v.as_string();
    RenderBudget::steps(s.size());
    RenderBudget::bytes(s.size(), sizeof(Value));
    // The loop below makes at most one Value per byte, which is the count charged above.
    out.reserve(s.size());  // what was charged: a byte is a character at most
    for (size_t i = 0; i < s.size();) {
      size_t n = text::byte_offset(std::string_view(s).substr(i), 1);
      // Guarantees progress of at least one byte when byte_offset returns 0.
      if (n == 0) n = 1;
      out.emplace_back(s.substr(i, n));
      i += n;
    }
    return out;
  }
  if (v.is_undefined()) return {};
  throw TypeError(quoted_type(v) + " object is not iterable");
}

void add_spread(CallArgs& args, const Value& items) {
  items.require_defined();
  // An owned list is appended straight from its items; any other iterable goes through iterate.
  if (items.owns_list()) {
    // Copied straight from the list.
    const std::vector<Value>& from = items.as_list()->items;
    RenderBudget::steps(from.size());
    args.hold(from.size() * sizeof(Value));
    args.positional.insert(args.positional.end(), from.begin(), from.end());
    return;
  }
  std::vector<Value> walked = iterate(items);
  args.hold(walked.size() * sizeof(Value));
  // When there are no positional arguments yet, the walked vector is moved in whole instead of
  // being appended.
  if (args.positional.empty()) {
    args.positional = std::move(walked);
  } else {
    args.positional.insert(args.positional.end(), std::make_move_iterator(walked.begin()),
                           std::make_move_iterator(walked.end()));
  }
}

void add_keyword_spread(CallArgs& args, const Value& mapping) {
  if (!mapping.is_dict()) {
    mapping.require_defined();
    throw TypeError("argument after ** must be a mapping, not " + mapping.type_name());
  }
  const auto& members = mapping.as_dict()->items;
  RenderBudget::steps(members.size());
  // One reserve for all members; the key check below may still throw partway, leaving the earlier
  // keywords appended.
  args.keyword.reserve(args.keyword.size() + members.size());
  for (const auto& [k, v] : members) {
    if (!k.is_string()) throw TypeError("keywords must be strings");
    // Each keyword holds its slot plus its key's bytes.
    args.hold(sizeof(args.keyword[0]) + k.as_string().size());
    args.keyword.emplace_back(k.as_string(), v);
  }
}

int64_t length_of(const Value& v) {
  if (v.is_string()) {
    RenderBudget::scan(v.as_string().size());
    return static_cast<int64_t>(text::length(v.as_string()));
  }
  // A view's length is its JSON node's element or member count, with no conversion.
  if (v.is_view() && ViewScope::pristine()) return static_cast<int64_t>(v.json_node()->size());
  // A generator has no len(), so it falls to the TypeError below.
  if (v.is_list() && v.as_list()->kind != List::Kind::kGenerator) {
    return static_cast<int64_t>(v.as_list()->items.size());
  }
  if (v.is_dict()) return static_cast<int64_t>(v.as_dict()->items.size());
  // An undefined value has length 0, matching its empty iteration.
  if (v.is_undefined()) return 0;
  throw TypeError("object of type " + quoted_type(v) + " has no len()");
}

Value unary_op(Op op, const Value& v) {
  // not is evaluated before require_defined, so not of an undefined value is allowed and uses its
  // truthiness.
  if (op == Op::kNot) return Value(!v.truthy());
  v.require_defined();
  if (op == Op::kNeg) {
    // Negation is computed as 0 - x, so -INT64_MIN overflows into a big integer instead of
    // wrapping.
    if (v.is_int() || v.is_bool()) return sub_ints(0, v.int_like());
    if (v.is_float()) return Value(-v.as_float());
    if (v.is_big_int()) {
      const std::string digits = v.str();
      // A big integer is negated by flipping the sign of its decimal text.
      return integer_value(digits[0] == '-' ? digits.substr(1) : "-" + digits);
    }
    throw TypeError("bad operand type for unary -: " + quoted_type(v));
  }
  // Unary + turns a bool into an int (+True is 1) and returns other numbers unchanged.
  if (v.is_bool()) return Value(v.int_like());
  if (v.is_number()) return v;
  throw TypeError("bad operand type for unary +: " + quoted_type(v));
}

bool compare(Op op, const Value& left, const Value& right) {
  if (left.is_string() && right.is_string()) {
    // Comparing two texts is charged by the shorter length, the most any comparison of them reads.
    RenderBudget::scan(std::min(left.as_string().size(), right.as_string().size()));
  }
  if ((op == Op::kEq || op == Op::kNe) && left.is_string() && right.is_string()) {
    return same_text(left.as_string(), right.as_string()) == (op == Op::kEq);
  }
  switch (op) {
    case Op::kEq: return values_equal(left, right);
    case Op::kNe: return !values_equal(left, right);
    case Op::kLt: return values_less(left, right);
    case Op::kGt: return values_less(right, left);
    // <= and >= are less-than or equal, which can take two comparisons.
    case Op::kLe: return values_less(left, right) || values_equal(left, right);
    case Op::kGe: return values_less(right, left) || values_equal(left, right);
    case Op::kIn: return contains(right, left);
    // The default case is not in, the only operator compare takes that is left; in and not in
    // reverse the operands.
    default: return !contains(right, left);
  }
}

Value binary_op(Op op, const Value& a, const Value& b) {
  a.require_defined();
  b.require_defined();
  // Bools take part in integer arithmetic, as in Python: True + 1 is 2.
  const bool ints = (a.is_int() || a.is_bool()) && (b.is_int() || b.is_bool());
  const bool nums = a.is_number() && b.is_number();
  // Integers, one of them big.
  const bool bigs = nums && !ints && !a.is_float() && !b.is_float();
  if (op == Op::kAdd) {
    if (ints) return add_ints(a.int_like(), b.int_like());
    if (bigs) return integer_binary_op(op, a, b);
    if (nums) return Value(a.to_double() + b.to_double());
    if (a.is_string()) {
      if (!b.is_string()) {
        throw TypeError("can only concatenate str (not \"" + b.type_name() + "\") to str");
      }
      // If either side is markup, both are escaped for markup and joined as markup, so plain text
      // joined to markup gets escaped.
      if (a.is_markup() || b.is_markup()) {
        std::string left = escape_for_markup(a);
        std::string right = escape_for_markup(b);
        RenderBudget::bytes(left.size() + right.size());
        return Value::markup(left + right);
      }
      RenderBudget::bytes(a.as_string().size() + b.as_string().size());
      return Value(a.as_string() + b.as_string());
    }
    // Only a list with a list, or a tuple with a tuple, concatenates; the result keeps that kind.
    if (a.is_list() && b.is_list() && a.as_list()->kind == b.as_list()->kind &&
        (a.as_list()->kind == List::Kind::kList || a.as_list()->kind == List::Kind::kTuple)) {
      RenderBudget::bytes(a.as_list()->items.size() + b.as_list()->items.size(), sizeof(Value));
      std::vector<Value> items = a.as_list()->items;
      items.insert(items.end(), b.as_list()->items.begin(), b.as_list()->items.end());
      return Value(make_list(std::move(items), a.as_list()->kind));
    }
    if (a.is_list() && a.as_list()->kind == List::Kind::kList) {
      throw TypeError("can only concatenate list (not \"" + b.type_name() + "\") to list");
    }
    unsupported("+", a, b);
  }
  if (op == Op::kSub) {
    if (ints) return sub_ints(a.int_like(), b.int_like());
    if (bigs) return integer_binary_op(op, a, b);
    if (nums) return Value(a.to_double() - b.to_double());
    unsupported("-", a, b);
  }
  if (op == Op::kMul) {
    if (ints) return mul_ints(a.int_like(), b.int_like());
    if (bigs) return integer_binary_op(op, a, b);
    if (nums) return Value(a.to_double() * b.to_double());
    const Value* seq = nullptr;
    const Value* count = nullptr;
    // The sequence may be either operand: 3 * "ab" and "ab" * 3 both repeat.
    if ((a.is_string() || a.is_list()) && (b.is_int() || b.is_bool())) {
      seq = &a;
      count = &b;
    } else if ((b.is_string() || b.is_list()) && (a.is_int() || a.is_bool())) {
      seq = &b;
      count = &a;
    }
    // A big-integer count cannot size a sequence, so it raises the index overflow error rather
    // than a TypeError.
    if (((a.is_string() || a.is_list()) && b.is_big_int()) || ((b.is_string() || b.is_list()) && a.is_big_int())) {
      throw_index_overflow();
    }
    if (seq) {
      const int64_t n = count->int_like();
      if (seq->is_string()) return Value::text_like(repeat_text(seq->as_string(), n), *seq);
      // Only lists and tuples repeat; other list kinds reach the TypeError below.
      if (seq->as_list()->kind == List::Kind::kList || seq->as_list()->kind == List::Kind::kTuple) {
        return Value(make_list(repeat(seq->as_list()->items, n), seq->as_list()->kind));
      }
    }
    throw TypeError("can't multiply sequence by non-int of type " + quoted_type(b));
  }
  if (op == Op::kDiv) {
    if (!nums) unsupported("/", a, b);
    if (ints) {
      if (b.int_like() == 0) throw ArithmeticError("division by zero");
      // True division of ints yields a float; a zero divisor raises before the call.
      return Value(integer_true_divide(a.int_like(), b.int_like()));
    }
    if (bigs) return integer_binary_op(op, a, b);
    if (b.to_double() == 0) throw ArithmeticError("division by zero");
    return Value(a.to_double() / b.to_double());
  }
  if (op == Op::kFloorDiv) {
    if (ints) return floor_div(a.int_like(), b.int_like());
    if (bigs) return integer_binary_op(op, a, b);
    if (!nums) unsupported("//", a, b);
    if (b.to_double() == 0) throw ArithmeticError("float floor division by zero");
    // Floor division of floats floors the float quotient: -7.0 // 2 is -4.0.
    return Value(std::floor(a.to_double() / b.to_double()));
  }
  if (op == Op::kMod) {
    // On a text, % is Python's printf-style formatting, and markup is kept as markup.
    if (a.is_string()) return Value::text_like(percent_format(a.as_string(), b, a.is_markup()), a);
    if (ints) return Value(floor_mod(a.int_like(), b.int_like()));
    if (bigs) return integer_binary_op(op, a, b);
    if (!nums) unsupported("%", a, b);
    return Value(float_mod(a.to_double(), b.to_double()));
  }
  if (op == Op::kPow) {
    if (ints && b.int_like() >= 0) {
      // Square-and-multiply. Example: 3 ** 5 with e = 5 sets r = 3, then base goes 9, then 81, and
      // r = 3 * 81 = 243.
      int64_t base = a.int_like(), e = b.int_like(), r = 1;
      bool overflow = false;
      while (e > 0 && !overflow) {
        if (e & 1) overflow = __builtin_mul_overflow(r, base, &r);
        e >>= 1;
        if (e > 0 && !overflow) overflow = __builtin_mul_overflow(base, base, &base);
      }
      if (!overflow) return Value(r);
      // On overflow the power is done again exactly with big integers.
      return integer_binary_op(op, a, b);
    }
    // A negative exponent computes in floats, as Python does.
    if (bigs && compare_numbers(b, Value(int64_t{0})) >= 0) return integer_binary_op(op, a, b);
    if (!nums) unsupported("** or pow()", a, b);
    // Zero to a negative power is rejected before std::pow, so 0 ** -1 raises instead of returning
    // infinity.
    if (a.to_double() == 0 && b.to_double() < 0) {
      throw ArithmeticError("0.0 cannot be raised to a negative power");
    }
    return Value(std::pow(a.to_double(), b.to_double()));
  }
  // Reached only by an operator that none of the branches above handle.
  throw TemplateRuntimeError(std::string("unknown operator ") + op_text(op));
}

}  // namespace tavllm::jinja
