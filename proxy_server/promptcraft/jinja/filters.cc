// Jinja2's built-in filters, with the semantics of Jinja2 3.1.
#include "promptcraft/jinja/builtins.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <unordered_map>
#include <variant>

#include "core/errors.h"
#include "core/json.h"
#include "core/number_text.h"
#include "core/text.h"
#include "promptcraft/jinja/big_integer.h"
#include "promptcraft/jinja/budget.h"
#include "promptcraft/jinja/depth.h"
#include "promptcraft/jinja/errors.h"
#include "promptcraft/jinja/evaluator.h"
#include "promptcraft/jinja/filters_text.h"
#include "promptcraft/jinja/formatting.h"
#include "promptcraft/jinja/str_methods.h"

namespace tavllm::jinja {
namespace {

Value arg_or(const CallArgs& a, size_t i, std::string_view name, Value dflt) {
  auto v = a.get(i, name);
  return v ? *v : dflt;
}

// An integer argument (bool counts as one); anything else is the TypeError
// Python raises where the filter uses it as an integer.
int64_t int_argument(const Value& v) {
  if (v.is_big_int()) throw_index_overflow();
  if (!(v.is_int() || v.is_bool())) {
    v.require_defined();
    throw TypeError(quoted_type(v) + " object cannot be interpreted as an integer");
  }
  return v.int_like();
}

ListPtr generator(std::vector<Value> items) {
  return make_list(std::move(items), List::Kind::kGenerator);
}

// Jinja2's environment.getattr on a dotted path ("a.b", "0").
Value attribute_path(const Value& item, const std::string& path) {
  Value v = item;
  for (auto part : text::split(path, ".")) {
    bool digits = !part.empty();
    for (char c : part) digits = digits && c >= '0' && c <= '9';
    if (digits) {
      v = get_item(v, Value(static_cast<int64_t>(std::stoll(std::string(part)))));
    } else {
      v = get_item(v, Value(part));
    }
  }
  return v;
}

// Key used by sort/unique/min/max: lower-cased text unless case-sensitive.
Value sort_key(const Value& v, bool case_sensitive) {
  if (!case_sensitive && v.is_string()) return Value(text::to_lower(v.as_string()));
  return v;
}

// What tojson writes, bounded before it is written: a text escapes a byte
// into six at most (control characters and <, >, &, ' as \u00XX; counted
// exactly only when six times might not fit), and indentation repeats per
// line and nesting level, so a large indent of a deep value would make
// gigabytes of spaces. The walk is charged its steps.
struct JsonSize {
  uint64_t nodes = 0;
  uint64_t text = 0;
  uint64_t depth = 1;  // the deepest level of a node (the outermost value at 1)
  bool exact = false;
  // The deepest level at which the walk may enter a list or dict: what the
  // render's depth has left (depth.h), a list or dict at level n holding n
  // levels. The value may be a variable nested as deep as its caller built
  // it; the walk counts its levels itself instead of holding one per list or
  // dict, and checks them only where it goes deeper than before.
  uint64_t max_level = RenderDepth::left();

  void text_of(const std::string& s) {
    if (!exact) {
      text += 6 * s.size() + 2;
      return;
    }
    RenderBudget::scan(s.size());
    text += 2;
    for (unsigned char c : s) text += c < 0x20 || c == '<' || c == '>' || c == '&' || c == '\'' ? 6 : c == '"' || c == '\\' ? 2 : 1;
  }
  // A list or dict at `level` whose members are about to be walked.
  void enter(uint64_t level, bool empty) {
    if (level > max_level) RenderDepth::exceeded();
    if (!empty) depth = level + 1;
  }
  // `j` at `level`. A list or dict is checked only where it lies at least as
  // deep as any node met so far: `depth` never passes max_level + 1, so
  // every one beyond max_level is checked.
  void walk(const Json& j, uint64_t level) {
    ++nodes;
    if (j.is_string()) {
      text_of(j.get_ref<const std::string&>());
    } else if (j.is_object()) {
      const auto& members = j.get_ref<const Json::object_t&>();
      if (level >= depth) [[unlikely]] enter(level, members.empty());
      for (const auto& [k, child] : members) {
        text_of(k);
        walk(child, level + 1);
      }
    } else if (j.is_array()) {
      const auto& items = j.get_ref<const Json::array_t&>();
      if (level >= depth) [[unlikely]] enter(level, items.empty());
      for (const auto& child : items) walk(child, level + 1);
    }
  }
};

void check_json_size(const Json& j, int64_t indent) {
  const uint64_t width = indent > 0 ? static_cast<uint64_t>(indent) : 0;
  JsonSize size;
  for (;;) {
    size.walk(j, 1);
    RenderBudget::steps(size.nodes);
    // A node: its separators and a number's digits (32), and a line of
    // indentation (none at the outermost level; past 64 bits, more than any
    // budget).
    uint64_t per_node = 32;
    if (width != 0 && (__builtin_mul_overflow(size.depth - 1, width, &per_node) ||
                       __builtin_add_overflow(per_node, 33, &per_node))) {
      per_node = UINT64_MAX;
    }
    RenderBudget::require(size.nodes, per_node);
    const uint64_t total = size.text + size.nodes * per_node;
    if (RenderBudget::fits(1, total)) return;
    if (size.exact) RenderBudget::require(1, total);
    size = JsonSize{0, 0, 1, true, size.max_level};
  }
}

Value f_tojson(Evaluator&, const Value& v, CallArgs& a) {
  a.check("do_tojson", 1, {"indent"});
  DumpOptions o;
  o.html_safe = true;
  o.ensure_ascii = false;
  o.sort_keys = false;
  Value indent = arg_or(a, 0, "indent", Value());
  int64_t width = 0;
  if (indent.is_int()) {
    width = indent.as_int();
  } else if (indent.is_big_int()) {
    throw_index_overflow();
  } else if (!indent.is_none()) {
    throw TypeError("indent must be an integer");
  }
  if (v.is_undefined()) throw TypeError("Object of type Undefined is not JSON serializable");
  const bool in_place = v.is_view() && ViewScope::pristine();
  const Json converted = in_place ? Json() : to_json(v);
  const Json& j = in_place ? *v.json_node() : converted;
  check_json_size(j, width);
  // Past a C int the check above has refused all but a value without
  // nesting, which no indentation reaches.
  if (indent.is_int()) o.indent = static_cast<int>(std::clamp<int64_t>(width, INT_MIN, INT_MAX));
  return Value::markup(dump_json(j, o));
}

Value f_trim(Evaluator&, const Value& v, CallArgs& a) {
  a.check("do_trim", 1, {"chars"});
  Value chars = arg_or(a, 0, "chars", Value());
  std::string s = v.str();
  if (chars.is_none()) return Value::text_like(std::string(text::trim(s)), v);
  std::u32string cps = code_points(s);
  std::u32string set = code_points(chars.str());
  size_t b = 0, e = cps.size();
  while (b < e && set.find(cps[b]) != std::u32string::npos) ++b;
  while (e > b && set.find(cps[e - 1]) != std::u32string::npos) --e;
  return Value::text_like(text::from_u32(cps.substr(b, e - b)), v);
}

Value f_length(Evaluator&, const Value& v, CallArgs& a) {
  a.check("len", 0, {});
  return Value(length_of(v));
}

Value f_join(Evaluator&, const Value& v, CallArgs& a) {
  a.check("do_join", 2, {"d", "attribute"});
  const std::string sep = arg_or(a, 0, "d", Value("")).str();
  Value attr = arg_or(a, 1, "attribute", Value());
  std::string out;
  bool first = true;
  for (const auto& item : iterate(v)) {
    if (!first) {
      RenderBudget::bytes(sep.size());
      out += sep;
    }
    first = false;
    const std::string piece = attr.is_none() ? item.str() : attribute_path(item, attr.str()).str();
    RenderBudget::bytes(piece.size());
    out += piece;
  }
  return Value(std::move(out));
}

// The name a filter or test is asked for by: a text read in place, any
// other value by its text form (kept in `scratch`).
std::string_view asked_name(const Value& v, std::string& scratch) {
  if (v.is_string()) return v.as_string();
  scratch = v.str();
  return scratch;
}

Value f_map(Evaluator& ev, const Value& v, CallArgs& a) {
  std::vector<Value> out;
  if (a.positional.empty()) {
    // map(attribute='x', default=...)
    Value attr = arg_or(a, 99, "attribute", Value());
    if (attr.is_none()) throw TypeError("map() requires a filter name or attribute");
    auto dflt = a.get(99, "default");
    for (const auto& item : iterate(v)) {
      Value x = attribute_path(item, attr.str());
      if (x.is_undefined() && dflt) x = *dflt;
      out.push_back(std::move(x));
    }
    return Value(generator(std::move(out)));
  }
  std::string scratch;
  const std::string_view name = asked_name(a.positional[0], scratch);
  FilterFn fn = find_filter(name);
  if (!fn) throw TemplateRuntimeError("No filter named '" + text::cut_marked(name, kNamedTextLimit) + "' found.");
  CallArgs rest;
  rest.positional.assign(a.positional.begin() + 1, a.positional.end());
  rest.keyword = a.keyword;
  // (Filters only read their arguments: one copy serves every call.)
  for (const auto& item : iterate(v)) {
    out.push_back(fn(ev, item, rest));
    // A text the filter made, as a filter's result in an expression is.
    if (out.back().is_string()) RenderBudget::bytes(out.back().as_string().size());
  }
  return Value(generator(std::move(out)));
}

// select/reject(test, args...) and selectattr/rejectattr(attr, test, args...).
Value select_common(Evaluator& ev, const Value& v, CallArgs& a, bool by_attr, bool keep) {
  size_t first = 0;
  std::string attr;
  if (by_attr) {
    if (a.positional.empty()) throw TypeError("selectattr() requires an attribute name");
    attr = a.positional[0].str();
    first = 1;
  }
  TestFn test = nullptr;
  CallArgs rest;
  if (a.positional.size() > first) {
    std::string scratch;
    const std::string_view name = asked_name(a.positional[first], scratch);
    test = find_test(name);
    if (!test) throw TemplateRuntimeError("No test named '" + text::cut_marked(name, kNamedTextLimit) + "' found.");
    rest.positional.assign(a.positional.begin() + static_cast<long>(first) + 1, a.positional.end());
    rest.keyword = a.keyword;
  }
  std::vector<Value> out;
  // (Tests only read their arguments: one copy serves every call.)
  for (const auto& item : iterate(v)) {
    Value x = by_attr ? attribute_path(item, attr) : item;
    bool ok;
    if (test) {
      ok = test(ev, x, rest);
    } else {
      ok = x.truthy();
    }
    if (ok == keep) out.push_back(item);
  }
  return Value(generator(std::move(out)));
}

Value f_select(Evaluator& ev, const Value& v, CallArgs& a) { return select_common(ev, v, a, false, true); }
Value f_reject(Evaluator& ev, const Value& v, CallArgs& a) { return select_common(ev, v, a, false, false); }
Value f_selectattr(Evaluator& ev, const Value& v, CallArgs& a) { return select_common(ev, v, a, true, true); }
Value f_rejectattr(Evaluator& ev, const Value& v, CallArgs& a) { return select_common(ev, v, a, true, false); }

// The first or last item of a text, list or dict (its keys) reads that one
// item, as l[0] does; other values are walked.
Value end_item(const Value& v, bool last) {
  const char* const empty = last ? "No last item, sequence was empty." : "No first item, sequence was empty.";
  RenderBudget::step();
  if (v.is_string()) {
    const std::string& s = v.as_string();
    if (s.empty()) return Value::undefined(UndefinedValue::Form::kFixed, empty);
    size_t at = 0;
    if (last) {
      at = s.size() - 1;
      while (at > 0 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
    }
    return Value::text_like(std::string(text::substr(std::string_view(s).substr(at), 0, 1)), v);
  }
  if (v.is_view() && ViewScope::pristine()) {
    const Json& node = *v.json_node();
    if (node.empty()) return Value::undefined(UndefinedValue::Form::kFixed, empty);
    if (node.is_array()) return Value::view(last ? node.back() : node.front());
    return Value(last ? std::prev(node.end()).key() : node.begin().key());
  }
  if (v.owns_list()) {
    const std::vector<Value>& items = v.as_list()->items;
    if (items.empty()) return Value::undefined(UndefinedValue::Form::kFixed, empty);
    return last ? items.back() : items.front();
  }
  if (v.owns_dict()) {
    const auto& items = v.as_dict()->items;
    if (items.empty()) return Value::undefined(UndefinedValue::Form::kFixed, empty);
    return last ? items.back().first : items.front().first;
  }
  const std::vector<Value> items = iterate(v);
  if (items.empty()) return Value::undefined(UndefinedValue::Form::kFixed, empty);
  return last ? items.back() : items.front();
}

Value f_first(Evaluator&, const Value& v, CallArgs& a) {
  a.check("do_first", 0, {});
  return end_item(v, false);
}

Value f_last(Evaluator&, const Value& v, CallArgs& a) {
  a.check("do_last", 0, {});
  if (v.is_list() && v.as_list()->kind == List::Kind::kGenerator) {
    throw TypeError("'generator' object is not reversible");
  }
  return end_item(v, true);
}

Value f_list(Evaluator&, const Value& v, CallArgs& a) {
  a.check("do_list", 0, {});
  return Value(make_list(iterate(v)));
}

Value f_items(Evaluator&, const Value& v, CallArgs& a) {
  a.check("do_items", 0, {});
  if (v.is_undefined()) return Value(generator({}));
  if (!v.is_dict()) throw TypeError("Can only get item pairs from a mapping.");
  RenderBudget::steps(v.as_dict()->items.size());
  std::vector<Value> out;
  for (const auto& [k, x] : v.as_dict()->items) {
    out.emplace_back(make_list({k, x}, List::Kind::kTuple));
  }
  return Value(generator(std::move(out)));
}

Value f_dictsort(Evaluator&, const Value& v, CallArgs& a) {
  a.check("do_dictsort", 3, {"case_sensitive", "by", "reverse"});
  const bool cs = arg_or(a, 0, "case_sensitive", Value(false)).truthy();
  const std::string by = arg_or(a, 1, "by", Value("key")).str();
  const bool rev = arg_or(a, 2, "reverse", Value(false)).truthy();
  if (!v.is_dict()) throw TypeError("'" + v.type_name() + "' object has no attribute 'items'");
  size_t pos;
  if (by == "key") {
    pos = 0;
  } else if (by == "value") {
    pos = 1;
  } else {
    throw ValueError("You can only sort by either \"key\" or \"value\"");
  }
  RenderBudget::steps(v.as_dict()->items.size());
  std::vector<Value> out;
  for (const auto& [k, x] : v.as_dict()->items) out.emplace_back(make_list({k, x}, List::Kind::kTuple));
  std::stable_sort(out.begin(), out.end(), [&](const Value& l, const Value& r) {
    const Value& a1 = l.as_list()->items[pos];
    const Value& b1 = r.as_list()->items[pos];
    return rev ? values_less(sort_key(b1, cs), sort_key(a1, cs))
               : values_less(sort_key(a1, cs), sort_key(b1, cs));
  });
  return Value(make_list(std::move(out)));
}

Value f_default(Evaluator&, const Value& v, CallArgs& a) {
  a.check("do_default", 2, {"default_value", "boolean"});
  Value d = arg_or(a, 0, "default_value", Value(""));
  const bool boolean = arg_or(a, 1, "boolean", Value(false)).truthy();
  if (v.is_undefined() || (boolean && !v.truthy())) return d;
  return v;
}

Value f_string(Evaluator&, const Value& v, CallArgs& a) {
  a.check("soft_str", 0, {});
  return Value::text_like(v.str(), v);
}

// Python's int() of a text in `base`: base 10 is the core number reading; 2,
// 8 and 16 take an optional sign, the base's prefix and digits with single
// underscores. nullopt when the text is not an integer (or, in base 10, has
// more digits than Python converts).
std::optional<Value> parse_int(std::string_view s, int base) {
  if (base == 10) {
    const auto literal = text::read_int_digits(s);
    if (!literal) return std::nullopt;
    try {
      return integer_value(*literal);
    } catch (const ValueError&) {
      return std::nullopt;
    }
  }
  // The text as Python's int() takes it (digits of every script, white
  // space around), its digits gathered in place.
  auto core = text::ascii_number_text(s);
  if (!core) return std::nullopt;
  std::string& t = *core;
  size_t i = 0;
  bool neg = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
  if (base == 16 && t.compare(i, 2, "0x") == 0) i += 2;
  if (base == 8 && t.compare(i, 2, "0o") == 0) i += 2;
  if (base == 2 && t.compare(i, 2, "0b") == 0) i += 2;
  size_t w = 0;
  for (; i < t.size(); ++i) {
    if (t[i] == '_' && w != 0 && i + 1 < t.size() && t[i + 1] != '_') continue;
    t[w++] = t[i];
  }
  t.resize(w);
  std::string& digits = t;
  if (digits.empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(digits.c_str(), &end, base);
  if (*end != '\0') return std::nullopt;
  if (errno != ERANGE) return Value(static_cast<int64_t>(neg ? -v : v));
  // Beyond 64 bits: the exact digits, in the base the text names.
  std::string_view body = digits;
  int digits_base = base;
  if (base == 0) {
    digits_base = 10;
    if (body.size() > 2 && body[0] == '0') {
      const char p = static_cast<char>(body[1] | 0x20);
      digits_base = p == 'x' ? 16 : p == 'o' ? 8 : p == 'b' ? 2 : 10;
      if (digits_base != 10) body.remove_prefix(2);
    }
  }
  const std::string decimal = decimal_from_base(body, digits_base);
  if (digits_base == 10 && decimal.size() > kMaxIntegerDigits) return std::nullopt;
  return integer_value((neg ? "-" : "") + decimal);
}

Value f_int(Evaluator&, const Value& v, CallArgs& a) {
  a.check("do_int", 2, {"default", "base"});
  Value dflt = arg_or(a, 0, "default", Value(int64_t{0}));
  // Python's int(text, base) fails for a base that is not an integer in
  // 0, 2..36, and Jinja2 then reads the text as a float.
  const Value base_arg = arg_or(a, 1, "base", Value(int64_t{10}));
  int base = -1;
  if ((base_arg.is_int() || base_arg.is_bool()) && base_arg.int_like() >= 0 && base_arg.int_like() <= 36 &&
      base_arg.int_like() != 1) {
    base = static_cast<int>(base_arg.int_like());
  }
  if (v.is_int() || v.is_bool()) return Value(v.int_like());
  if (v.is_big_int()) return v;
  if (v.is_float()) {
    // int(nan) is a ValueError, which Jinja2 turns into the default;
    // int(inf) an OverflowError, which it lets through.
    if (std::isnan(v.as_float())) return dflt;
    if (std::isinf(v.as_float())) throw OverflowError("cannot convert float infinity to integer");
    return integer_of_whole_double(std::trunc(v.as_float()));
  }
  if (v.is_string()) {
    // Reading holds the text's characters once, one reading after the
    // other.
    RenderBudget::scan(v.as_string().size());
    RenderBudget::Scratch held;
    held.add(v.as_string().size());
    if (base < 0) {
      // no integer reading
    } else if (auto i = parse_int(v.as_string(), base)) {
      return *i;
    }
    if (auto d = text::read_float(v.as_string())) {
      if (std::isfinite(*d)) return integer_of_whole_double(std::trunc(*d));
    }
  }
  return dflt;
}

Value f_float(Evaluator&, const Value& v, CallArgs& a) {
  a.check("do_float", 1, {"default"});
  Value dflt = arg_or(a, 0, "default", Value(0.0));
  if (v.is_number()) return Value(v.to_double());
  if (v.is_string()) {
    // Reading holds the text's characters once.
    RenderBudget::scan(v.as_string().size());
    const RenderBudget::Scratch held(v.as_string().size());
    if (auto d = text::read_float(v.as_string())) return Value(*d);
  }
  return dflt;
}

// Case mapping reads every character of the text; its result is charged as
// it grows.
std::string cased_text(const Value& v, text::Casing how) {
  const std::string converted = v.is_string() ? std::string() : v.str();
  const std::string_view s = v.is_string() ? std::string_view(v.as_string()) : std::string_view(converted);
  RenderBudget::scan(s.size());
  return case_mapped(s, how);
}

Value f_upper(Evaluator&, const Value& v, CallArgs& a) {
  a.check("do_upper", 0, {});
  return Value::text_like(cased_text(v, text::Casing::kUpper), v);
}
Value f_lower(Evaluator&, const Value& v, CallArgs& a) {
  a.check("do_lower", 0, {});
  return Value::text_like(cased_text(v, text::Casing::kLower), v);
}
Value f_capitalize(Evaluator&, const Value& v, CallArgs& a) {
  a.check("do_capitalize", 0, {});
  return Value::text_like(cased_text(v, text::Casing::kCapitalize), v);
}

// Jinja2's title: words begin after runs of "-", white space, "(", "{", "[",
// "<"; a word's first character is upper-cased and the rest lower-cased as a
// text of its own. The words are walked in place, the result charged as it
// grows.
Value f_title(Evaluator&, const Value& v, CallArgs& a) {
  a.check("do_title", 0, {});
  const std::string converted = v.is_string() ? std::string() : v.str();
  std::string repaired;
  const std::string_view s =
      text::valid_utf8_view(v.is_string() ? std::string_view(v.as_string()) : std::string_view(converted), repaired);
  RenderBudget::scan(s.size());
  auto is_sep = [](char32_t c) {
    return c == '-' || c == '(' || c == '{' || c == '[' || c == '<' || text::is_space(c);
  };
  RenderBudget::Scratch held;
  std::string out;
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    // ASCII maps byte by byte, in place.
    held.add(s.size());
    out.assign(s);
    bool word = false;
    for (char& c : out) {
      if (is_sep(static_cast<unsigned char>(c))) {
        word = false;
      } else {
        if (!word && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        if (word && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        word = true;
      }
    }
    return Value::text_like(std::move(out), v);
  }
  const text::CaseGrowth grow = [&held](size_t n) { held.add(n); };
  for (size_t i = 0; i < s.size();) {
    const text::CodePointAt first = text::code_point_at(s, i);
    const bool sep = is_sep(first.cp);
    size_t j = first.next;
    while (j < s.size()) {
      const text::CodePointAt c = text::code_point_at(s, j);
      if (is_sep(c.cp) != sep) break;
      j = c.next;
    }
    if (sep) {
      held.add(j - i);
      out.append(s.substr(i, j - i));
    } else {
      text::append_case_mapped(out, s.substr(i, first.next - i), text::Casing::kUpper, grow);
      text::append_case_mapped(out, s.substr(first.next, j - first.next), text::Casing::kLower, grow);
    }
    i = j;
  }
  return Value::text_like(std::move(out), v);
}

Value f_replace(Evaluator& ev, const Value& v, CallArgs& a) {
  a.check("do_replace", 3, {"old", "new", "count"});
  auto old_v = a.get(0, "old");
  auto new_v = a.get(1, "new");
  if (!old_v || !new_v) throw TypeError("do_replace() missing required arguments");
  Value count = arg_or(a, 2, "count", Value());
  CallArgs m;
  m.positional = {Value(old_v->str()), Value(new_v->str())};
  if (!count.is_none()) m.positional.push_back(count);
  return call_method(ev, Value(v.str()), "replace", m);
}

Value f_indent(Evaluator&, const Value& v, CallArgs& a) {
  a.check("do_indent", 3, {"width", "first", "blank"});
  Value width = arg_or(a, 0, "width", Value(int64_t{4}));
  const bool first = arg_or(a, 1, "first", Value(false)).truthy();
  const bool blank = arg_or(a, 2, "blank", Value(false)).truthy();
  RenderBudget::Scratch built;
  std::string indention;
  if (width.is_string()) {
    indention = width.as_string();
  } else if (width.is_int() || width.is_bool()) {
    const int64_t n = std::max<int64_t>(0, width.int_like());
    built.add(static_cast<uint64_t>(n));
    indention.assign(static_cast<size_t>(n), ' ');
  } else if (width.is_big_int()) {
    throw_index_overflow();
  } else {
    width.require_defined();
    throw TypeError("can't multiply sequence by non-int of type " + quoted_type(width));
  }
  // Jinja2 splits the text with a line feed added; the lines are walked in
  // place, the result charged as it grows.
  const std::string converted = v.is_string() ? std::string() : v.str();
  const std::string_view s = v.is_string() ? std::string_view(v.as_string()) : std::string_view(converted);
  RenderBudget::scan(s.size());
  std::string rv;
  // The result is about as long as the text at least: room for it is made
  // at once when it fits in the budget (what is written is charged as it is).
  if (RenderBudget::fits(1, s.size())) rv.reserve(s.size());
  auto put = [&](std::string_view piece) {
    built.add(piece.size());
    rv += piece;
  };
  if (first) put(indention);
  // The lines of s + "\n": those of s, and an empty one after a final
  // break (a final "\r" instead joins the added line feed).
  size_t index = 0;
  auto line = [&](std::string_view text) {
    RenderBudget::step();
    if (index > 0) {
      const bool indented = blank || !text.empty();
      built.add(1 + (indented ? indention.size() : 0));
      rv += '\n';
      if (indented) rv += indention;
    }
    put(text);
    ++index;
  };
  size_t pos = 0;
  bool open_end = true;
  while (pos < s.size()) {
    const text::PieceAt l = text::line_at(s, pos);
    line(l.text);
    const size_t end = pos + l.text.size();
    open_end = l.next == end || (l.next == end + 1 && l.next == s.size() && s.back() == '\r');
    pos = l.next;
  }
  if (s.empty() || !open_end) line({});
  return Value::text_like(std::move(rv), v);
}

Value f_unique(Evaluator&, const Value& v, CallArgs& a) {
  a.check("do_unique", 2, {"case_sensitive", "attribute"});
  const bool cs = arg_or(a, 0, "case_sensitive", Value(false)).truthy();
  Value attr = arg_or(a, 1, "attribute", Value());
  std::vector<Value> out, seen;
  for (const auto& item : iterate(v)) {
    Value key = sort_key(attr.is_none() ? item : attribute_path(item, attr.str()), cs);
    RenderBudget::steps(seen.size());
    bool dup = false;
    for (const auto& s : seen) dup = dup || values_equal(s, key);
    if (dup) continue;
    seen.push_back(key);
    out.push_back(item);
  }
  return Value(generator(std::move(out)));
}

Value f_sort(Evaluator&, const Value& v, CallArgs& a) {
  a.check("do_sort", 3, {"reverse", "case_sensitive", "attribute"});
  const bool rev = arg_or(a, 0, "reverse", Value(false)).truthy();
  const bool cs = arg_or(a, 1, "case_sensitive", Value(false)).truthy();
  Value attr = arg_or(a, 2, "attribute", Value());
  std::vector<Value> items = iterate(v);
  std::vector<std::pair<Value, Value>> keyed;
  for (auto& item : items) {
    Value key = sort_key(attr.is_none() ? item : attribute_path(item, attr.str()), cs);
    keyed.emplace_back(std::move(key), std::move(item));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [rev](const auto& l, const auto& r) {
    return rev ? values_less(r.first, l.first) : values_less(l.first, r.first);
  });
  std::vector<Value> out;
  for (auto& [k, item] : keyed) out.push_back(std::move(item));
  return Value(make_list(std::move(out)));
}

Value f_reverse(Evaluator&, const Value& v, CallArgs& a) {
  a.check("do_reverse", 0, {});
  if (v.is_string()) {
    std::u32string s = code_points(v.as_string());
    std::reverse(s.begin(), s.end());
    return Value(text::from_u32(s));
  }
  std::vector<Value> items = iterate(v);
  std::reverse(items.begin(), items.end());
  return Value(generator(std::move(items)));
}

Value f_sum(Evaluator&, const Value& v, CallArgs& a) {
  a.check("do_sum", 2, {"attribute", "start"});
  Value attr = arg_or(a, 0, "attribute", Value());
  Value total = arg_or(a, 1, "start", Value(int64_t{0}));
  for (const auto& item : iterate(v)) {
    total = binary_op(Op::kAdd, total, attr.is_none() ? item : attribute_path(item, attr.str()));
  }
  return total;
}

Value min_max(const Value& v, CallArgs& a, bool want_max) {
  a.check(want_max ? "do_max" : "do_min", 2, {"case_sensitive", "attribute"});
  const bool cs = arg_or(a, 0, "case_sensitive", Value(false)).truthy();
  Value attr = arg_or(a, 1, "attribute", Value());
  std::optional<Value> best, best_key;
  for (const auto& item : iterate(v)) {
    Value key = sort_key(attr.is_none() ? item : attribute_path(item, attr.str()), cs);
    if (!best || (want_max ? values_less(*best_key, key) : values_less(key, *best_key))) {
      best = item;
      best_key = key;
    }
  }
  if (!best) return Value::undefined(UndefinedValue::Form::kFixed, "No aggregated item, sequence was empty.");
  return *best;
}

Value f_min(Evaluator&, const Value& v, CallArgs& a) { return min_max(v, a, false); }
Value f_max(Evaluator&, const Value& v, CallArgs& a) { return min_max(v, a, true); }

// A precision as Python's round() takes it: an integer, one beyond 64 bits
// clipped to the nearer end (its 10**precision is then 0.0 or past any
// double either way).
int64_t clipped_precision(const Value& precision) {
  if (precision.is_big_int()) {
    return compare_numbers(precision, Value(int64_t{0})) < 0 ? std::numeric_limits<int64_t>::min()
                                                              : std::numeric_limits<int64_t>::max();
  }
  return int_argument(precision);
}

// The exact decimal digits of a whole double's magnitude (at most 309).
std::string whole_digits(double whole) {
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(whole), std::chars_format::fixed, 0);
  return std::string(buf, r.ptr);
}

// The nearest double of ±digits × 10^exponent (correctly rounded, as
// Python's conversions are); an infinity when past the largest double.
double decimal_to_double(bool negative, std::string_view digits, int64_t exponent) {
  const std::string literal = (negative ? "-" : "") + std::string(digits) + "e" + std::to_string(exponent);
  return std::strtod(literal.c_str(), nullptr);
}

// Python's round(x, ndigits) of a finite double for -308 <= ndigits < 0:
// the exact value rounded half to even to a multiple of 10^-ndigits.
double round_to_tens(double x, int64_t ndigits) {
  const size_t k = static_cast<size_t>(-ndigits);
  const double whole = std::trunc(x);
  std::string digits = whole_digits(whole);
  if (digits.size() <= k) digits.insert(0, k + 1 - digits.size(), '0');
  std::string kept = digits.substr(0, digits.size() - k);
  const std::string_view dropped = std::string_view(digits).substr(kept.size());
  // The dropped part against half a unit; a fraction below the whole part
  // lifts a tie.
  int versus_half = dropped[0] < '5' ? -1 : dropped[0] > '5' ? 1 : 0;
  if (versus_half == 0 && (dropped.find_first_not_of('0', 1) != std::string_view::npos || whole != x)) {
    versus_half = 1;
  }
  if (versus_half > 0 || (versus_half == 0 && (kept.back() - '0') % 2 != 0)) {
    size_t i = kept.size();
    while (i > 0 && kept[i - 1] == '9') kept[--i] = '0';
    if (i == 0) {
      kept.insert(kept.begin(), '1');
    } else {
      ++kept[i - 1];
    }
  }
  const double r = decimal_to_double(std::signbit(x), kept, -ndigits);
  if (std::isinf(r)) throw OverflowError("rounded value too large to represent");
  return r;
}

// Jinja2's 'ceil' and 'floor': math.ceil (floor) of value * 10**precision,
// divided back by 10**precision. A whole precision of 0 or more is Python's
// exact integer power (taken as its nearest double to multiply, divided
// exactly), a negative or fractional one its float power.
Value round_up_or_down(const Value& v, const Value& precision_arg, bool up) {
  const bool whole = !precision_arg.is_float();
  const int64_t precision = whole ? clipped_precision(precision_arg) : 0;
  if (whole && precision >= 0 && !v.is_float()) {
    // An integer times 10**precision is its own ceiling: back to the
    // integer, then its nearest double.
    return Value(v.to_double());
  }
  double factor = 0;
  if (whole && precision >= 0) {
    if (precision > 308) throw OverflowError("int too large to convert to float");
    factor = decimal_to_double(false, "1", precision);
  } else {
    const double p = whole ? static_cast<double>(precision) : precision_arg.as_float();
    factor = std::pow(10.0, p);
    if (std::isinf(factor) && std::isfinite(p)) throw OverflowError("(34, 'Numerical result out of range')");
  }
  double n = up ? std::ceil(v.to_double() * factor) : std::floor(v.to_double() * factor);
  if (std::isnan(n)) throw ValueError("cannot convert float NaN to integer");
  if (std::isinf(n)) throw OverflowError("cannot convert float infinity to integer");
  if (n == 0) n = 0.0;  // the integer 0: no negative zero
  if (whole && precision >= 0) {
    // The integer n over 10**precision, correctly rounded: n's digits with
    // the decimal point moved.
    return Value(n == 0 ? 0.0 : decimal_to_double(n < 0, whole_digits(n), -precision));
  }
  if (factor == 0) throw ArithmeticError("float division by zero");
  return Value(n / factor);
}

Value f_round(Evaluator&, const Value& v, CallArgs& a) {
  a.check("do_round", 2, {"precision", "method"});
  const Value precision_arg = arg_or(a, 0, "precision", Value(int64_t{0}));
  const std::string method = arg_or(a, 1, "method", Value("common")).str();
  if (method != "common" && method != "ceil" && method != "floor") {
    throw TemplateRuntimeError("method must be common, ceil or floor");
  }
  if (method != "common") {
    v.require_defined();
    if (!v.is_number()) throw TypeError("must be real number, not " + v.type_name());
    return round_up_or_down(v, precision_arg, method == "ceil");
  }
  // Python's round(): Undefined has no __round__ and is no integer.
  if (!v.is_number()) throw TypeError("type " + v.type_name() + " doesn't define __round__ method");
  if (precision_arg.is_none()) {
    // round(x, None) is round(x): an integer.
    if (v.is_big_int()) return v;
    if (!v.is_float()) return Value(v.int_like());
    const double r = std::nearbyint(v.as_float());
    if (std::isnan(r)) throw ValueError("cannot convert float NaN to integer");
    if (std::isinf(r)) throw OverflowError("cannot convert float infinity to integer");
    return integer_of_whole_double(r);
  }
  if (precision_arg.is_undefined()) throw TypeError("'Undefined' object cannot be interpreted as an integer");
  const int64_t precision = clipped_precision(precision_arg);
  if (!v.is_float()) {
    // An integer rounds exactly, half to even, to a multiple of 10^-precision.
    if (precision >= 0) return v.is_big_int() ? v : Value(v.int_like());
    const std::optional<int128> x = int128_of(v);
    if (!x) throw OverflowError("integer too large for exact template arithmetic (beyond 128 bits)");
    using uint128 = unsigned __int128;
    const uint128 mag = *x < 0 ? uint128{0} - static_cast<uint128>(*x) : static_cast<uint128>(*x);
    // The unit 10^-precision; once it passes the magnitude, one more factor
    // of ten puts half a unit above it: everything rounds to 0.
    uint128 unit = 1;
    for (int64_t k = precision; k < 0; ++k) {
      if (unit > mag || __builtin_mul_overflow(unit, uint128{10}, &unit)) return Value(int64_t{0});
    }
    uint128 q = mag / unit;
    const uint128 rest = mag % unit;
    if (rest > unit - rest || (rest == unit - rest && q % 2 != 0)) ++q;
    uint128 rounded = 0;
    if (__builtin_mul_overflow(q, unit, &rounded) || rounded > (uint128{1} << 127) ||
        (*x >= 0 && rounded == (uint128{1} << 127))) {
      throw OverflowError("integer result too large");
    }
    return integer_value(*x < 0 ? static_cast<int128>(uint128{0} - rounded) : static_cast<int128>(rounded));
  }
  // Python's float round: infinities and NaN stay, a precision past a
  // double's last digit (323) leaves it, one below -308 gives a zero of its
  // sign.
  const double x = v.as_float();
  if (!std::isfinite(x) || precision > 323) return Value(x);
  if (precision < -308) return Value(0.0 * x);
  if (precision < 0) return Value(round_to_tens(x, precision));
  // The exact binary value rounded half to even, which is what printf's
  // correctly rounded %.Nf conversion does (309 digits, the point and 323
  // decimals at most).
  char buf[700];
  std::snprintf(buf, sizeof buf, "%.*f", static_cast<int>(precision), x);
  return Value(std::strtod(buf, nullptr));
}

Value f_abs(Evaluator&, const Value& v, CallArgs& a) {
  a.check("abs", 0, {});
  v.require_defined();
  if (v.is_int() || v.is_bool()) {
    if (v.int_like() == INT64_MIN) return integer_value(-int128{INT64_MIN});
    return Value(v.int_like() < 0 ? -v.int_like() : v.int_like());
  }
  if (v.is_big_int()) {
    const std::string digits = v.str();
    return digits[0] == '-' ? integer_value(std::string_view(digits).substr(1)) : v;
  }
  if (v.is_float()) return Value(std::fabs(v.as_float()));
  throw TypeError("bad operand type for abs(): " + quoted_type(v));
}

Value f_batch(Evaluator&, const Value& v, CallArgs& a) {
  a.check("do_batch", 2, {"linecount", "fill_with"});
  auto n = a.get(0, "linecount");
  // A size beyond 64 bits is larger than any list: one batch.
  const bool huge = n && n->is_big_int() && compare_numbers(*n, Value(int64_t{0})) > 0;
  if (!huge && (!n || !(n->is_int() || n->is_bool()) || n->int_like() <= 0)) {
    throw ValueError("batch size must be a positive integer");
  }
  auto fill = a.get(1, "fill_with");
  const size_t size = huge ? SIZE_MAX : static_cast<size_t>(n->int_like());
  std::vector<Value> out;
  std::vector<Value> cur;
  for (auto& item : iterate(v)) {
    cur.push_back(std::move(item));
    if (cur.size() == size) {
      out.emplace_back(make_list(std::move(cur)));
      cur.clear();
    }
  }
  if (!cur.empty()) {
    if (fill && !fill->is_none()) {
      if (huge) throw_index_overflow();
      RenderBudget::bytes(size - cur.size(), sizeof(Value));
      while (cur.size() < size) cur.push_back(*fill);
    }
    out.emplace_back(make_list(std::move(cur)));
  }
  return Value(generator(std::move(out)));
}

Value f_wordcount(Evaluator&, const Value& v, CallArgs& a) {
  a.check("do_wordcount", 0, {});
  std::u32string s = code_points(v.str());
  int64_t n = 0;
  bool in_word = false;
  for (char32_t c : s) {
    const bool w = text::is_alnum(c) || c == '_';
    if (w && !in_word) ++n;
    in_word = w;
  }
  return Value(n);
}

Value f_center(Evaluator&, const Value& v, CallArgs& a) {
  a.check("do_center", 1, {"width"});
  const int64_t width = int_argument(arg_or(a, 0, "width", Value(int64_t{80})));
  const std::string converted = v.is_string() ? std::string() : v.str();
  const std::string& s = v.is_string() ? v.as_string() : converted;
  const int64_t len = static_cast<int64_t>(text::length(s));
  if (width <= len) return Value::text_like(s, v);
  const int64_t marg = width - len;
  RenderBudget::bytes(static_cast<uint64_t>(marg) + s.size());
  // Python's str.center puts the extra space on the right for even lengths.
  const int64_t left = marg / 2 + (marg & width & 1);
  std::string out;
  out.reserve(static_cast<size_t>(marg) + s.size());
  out.append(static_cast<size_t>(left), ' ');
  out += s;
  out.append(static_cast<size_t>(marg - left), ' ');
  return Value::text_like(std::move(out), v);
}

Value f_format(Evaluator&, const Value& v, CallArgs& a) {
  if (!a.keyword.empty() && !a.positional.empty()) {
    throw TemplateRuntimeError("can't handle positional and keyword arguments at the same time");
  }
  if (!a.keyword.empty()) {
    auto d = make_dict();
    for (auto& [k, x] : a.keyword) {
      RenderBudget::bytes(k.size());  // the name's copy, kept as a key
      d->set(Value(k), x);
    }
    const Value args(d);
    return binary_op(Op::kMod, Value::text_like(v.str(), v), args);
  }
  // The positional arguments are the tuple, read in place.
  return Value::text_like(percent_format(v.str(), a.positional, v.is_markup()), v);
}

Value f_safe(Evaluator&, const Value& v, CallArgs& a) {
  a.check("do_mark_safe", 0, {});
  return Value::markup(v.str());
}

Value f_escape(Evaluator&, const Value& v, CallArgs& a) {
  a.check("escape", 0, {});
  return Value::markup(escape_for_markup(v));
}

Value f_forceescape(Evaluator&, const Value& v, CallArgs& a) {
  a.check("do_forceescape", 0, {});
  return Value::markup(html_escape(v.str()));
}

Value f_attr(Evaluator&, const Value& v, CallArgs& a) {
  a.check("do_attr", 1, {"name"});
  auto name = a.get(0, "name");
  if (!name) throw TypeError("do_attr() missing required argument 'name'");
  return get_attribute(v, name->str());
}

Value f_count(Evaluator& ev, const Value& v, CallArgs& a) { return f_length(ev, v, a); }

// truncate(length=255, killwords=False, end='...', leeway=5): Jinja2 keeps
// texts up to length + leeway and otherwise cuts at a word boundary.
Value f_truncate(Evaluator&, const Value& v, CallArgs& a) {
  a.check("do_truncate", 4, {"length", "killwords", "end", "leeway"});
  // Jinja2 compares both with integers first: anything else is a TypeError.
  auto compared_int = [](const Value& x) {
    // Beyond any text's length either way; small enough that sums of two
    // stay within 64 bits.
    if (x.is_big_int()) return compare_numbers(x, Value(int64_t{0})) < 0 ? -(int64_t{1} << 62) : int64_t{1} << 62;
    if (!(x.is_int() || x.is_bool())) {
      x.require_defined();
      throw TypeError("'>=' not supported between instances of " + quoted_type(x) + " and 'int'");
    }
    return x.int_like();
  };
  const int64_t length = compared_int(arg_or(a, 0, "length", Value(int64_t{255})));
  const bool killwords = arg_or(a, 1, "killwords", Value(false)).truthy();
  const std::string end = arg_or(a, 2, "end", Value("...")).str();
  const int64_t leeway = compared_int(arg_or(a, 3, "leeway", Value(int64_t{5})));
  const std::string s = v.str();
  RenderBudget::scan(s.size());
  const int64_t end_len = static_cast<int64_t>(text::length(end));
  if (length < end_len) throw ValueError("expected length >= " + std::to_string(end_len));
  if (leeway < 0) throw ValueError("expected leeway >= 0");
  // Within length + leeway, without the sum (both may be near 2**63).
  const int64_t chars = static_cast<int64_t>(text::length(s));
  if (chars <= length || chars - length <= leeway) return Value(s);
  std::string head(text::prefix(s, static_cast<size_t>(length - end_len)));
  if (!killwords) {
    const size_t space = head.rfind(' ');
    if (space != std::string::npos) head.resize(space);
  }
  return Value(head + end);
}

}  // namespace

FilterFn find_filter(std::string_view name) {
  if (name.size() > kLongestBuiltinName) return nullptr;
  static const auto* table = new std::unordered_map<std::string_view, FilterFn>{
      {"tojson", f_tojson},       {"trim", f_trim},
      {"length", f_length},       {"count", f_count},
      {"join", f_join},           {"map", f_map},
      {"select", f_select},       {"reject", f_reject},
      {"selectattr", f_selectattr}, {"rejectattr", f_rejectattr},
      {"first", f_first},         {"last", f_last},
      {"list", f_list},           {"items", f_items},
      {"dictsort", f_dictsort},   {"default", f_default},
      {"d", f_default},           {"string", f_string},
      {"int", f_int},             {"float", f_float},
      {"upper", f_upper},         {"lower", f_lower},
      {"title", f_title},         {"capitalize", f_capitalize},
      {"replace", f_replace},     {"indent", f_indent},
      {"unique", f_unique},       {"sort", f_sort},
      {"reverse", f_reverse},     {"sum", f_sum},
      {"min", f_min},             {"max", f_max},
      {"round", f_round},         {"abs", f_abs},
      {"batch", f_batch},         {"wordcount", f_wordcount},
      {"center", f_center},       {"format", f_format},
      {"safe", f_safe},           {"escape", f_escape},
      {"e", f_escape},            {"forceescape", f_forceescape},
      {"attr", f_attr},           {"truncate", f_truncate},
  };
  auto it = table->find(name);
  return it == table->end() ? find_text_filter(name) : it->second;
}

}  // namespace tavllm::jinja
