// Python methods of str, list and dict that templates call, and the global
// functions of Jinja2's default environment.
#include "promptcraft/jinja/builtins.h"

#include <algorithm>

#include "core/errors.h"
#include "core/text.h"
#include "promptcraft/jinja/errors.h"
#include "promptcraft/jinja/evaluator.h"
#include "promptcraft/jinja/objects.h"

namespace tavllm::jinja {
namespace {

// Method names per type. Lookups compare lengths first, so a scan of these
// short tables costs less than hashing the name.
constexpr std::string_view kStrMethods[] = {
    "startswith", "endswith", "split", "rsplit", "strip", "lstrip", "rstrip", "replace",
    "upper", "lower", "title", "capitalize", "format", "join", "count", "find", "rfind",
    "index", "splitlines", "isdigit", "isalpha", "isspace", "isalnum", "isupper", "islower"};
constexpr std::string_view kListMethods[] = {
    "append", "pop", "insert", "extend", "remove", "index", "count", "reverse", "copy", "clear"};
constexpr std::string_view kDictMethods[] = {
    "items", "keys", "values", "get", "pop", "update", "copy", "setdefault", "clear"};

template <size_t N>
bool listed(const std::string_view (&names)[N], std::string_view name) {
  for (auto n : names) {
    if (n == name) return true;
  }
  return false;
}

const Value& need(const CallArgs& a, size_t i, std::string_view method) {
  if (i >= a.positional.size()) {
    throw TypeError(std::string(method) + "() takes at least " + std::to_string(i + 1) + " argument(s)");
  }
  return a.positional[i];
}

const std::string& need_str(const CallArgs& a, size_t i, std::string_view method) {
  const Value& v = need(a, i, method);
  if (!v.is_string()) {
    v.require_defined();
    throw TypeError(std::string(method) + "() argument must be str, not " + v.type_name());
  }
  return v.as_string();
}

std::u32string u32(const std::string& s) { return text::to_u32(text::decode_utf8_replace(s)); }

// Strips characters of `chars` (or white space when absent/None).
std::string strip_chars(const std::string& s, const CallArgs& a, bool left, bool right) {
  if (a.positional.empty() || a.positional[0].is_none()) {
    std::string_view v = s;
    if (left) v = text::trim_start(v);
    if (right) v = text::trim_end(v);
    return std::string(v);
  }
  std::u32string cps = u32(s);
  std::u32string set = u32(need_str(a, 0, "strip"));
  size_t b = 0, e = cps.size();
  if (left) {
    while (b < e && set.find(cps[b]) != std::u32string::npos) ++b;
  }
  if (right) {
    while (e > b && set.find(cps[e - 1]) != std::u32string::npos) --e;
  }
  return text::from_u32(cps.substr(b, e - b));
}

bool affix_match(const std::string& s, const Value& affix, bool start) {
  auto one = [&](const Value& x) {
    if (!x.is_string()) {
      throw TypeError(std::string(start ? "startswith" : "endswith") +
                      " first arg must be str or a tuple of str, not " + x.type_name());
    }
    return start ? text::starts_with(s, x.as_string()) : text::ends_with(s, x.as_string());
  };
  if (affix.is_list() && affix.as_list()->kind == List::Kind::kTuple) {
    for (const auto& x : affix.as_list()->items) {
      if (one(x)) return true;
    }
    return false;
  }
  return one(affix);
}

Value split_impl(const std::string& s, const CallArgs& a, bool from_right) {
  Value sep = a.get(0, "sep").value_or(Value());
  const int64_t maxsplit = a.get(1, "maxsplit").value_or(Value(int64_t{-1})).int_like();
  std::vector<std::string> parts;
  if (sep.is_none()) {
    // Runs of white space; leading/trailing white space gives no empty parts.
    std::u32string cps = u32(s);
    std::vector<std::pair<size_t, size_t>> words;
    size_t i = 0;
    while (i < cps.size()) {
      while (i < cps.size() && text::is_space(cps[i])) ++i;
      if (i >= cps.size()) break;
      size_t j = i;
      while (j < cps.size() && !text::is_space(cps[j])) ++j;
      words.emplace_back(i, j);
      i = j;
    }
    if (maxsplit < 0 || static_cast<size_t>(maxsplit) >= words.size()) {
      for (auto [b, e] : words) parts.push_back(text::from_u32(cps.substr(b, e - b)));
    } else if (!from_right) {
      for (int64_t k = 0; k < maxsplit; ++k) {
        parts.push_back(text::from_u32(cps.substr(words[k].first, words[k].second - words[k].first)));
      }
      size_t b = words[static_cast<size_t>(maxsplit)].first;
      size_t e = cps.size();
      while (e > b && text::is_space(cps[e - 1])) --e;
      parts.push_back(text::from_u32(cps.substr(b, e - b)));
    } else {
      const size_t first_kept = words.size() - static_cast<size_t>(maxsplit);
      size_t b = 0;
      while (b < cps.size() && text::is_space(cps[b])) ++b;
      size_t e = words[first_kept - 1].second;
      parts.push_back(text::from_u32(cps.substr(b, e - b)));
      for (size_t k = first_kept; k < words.size(); ++k) {
        parts.push_back(text::from_u32(cps.substr(words[k].first, words[k].second - words[k].first)));
      }
    }
  } else {
    if (!sep.is_string()) throw TypeError("must be str or None, not " + sep.type_name());
    const std::string& d = sep.as_string();
    if (d.empty()) throw ValueError("empty separator");
    if (!from_right) {
      size_t pos = 0;
      int64_t n = 0;
      while (maxsplit < 0 || n < maxsplit) {
        size_t f = s.find(d, pos);
        if (f == std::string::npos) break;
        parts.push_back(s.substr(pos, f - pos));
        pos = f + d.size();
        ++n;
      }
      parts.push_back(s.substr(pos));
    } else {
      size_t end = s.size();
      int64_t n = 0;
      std::vector<std::string> rev;
      while (maxsplit < 0 || n < maxsplit) {
        if (end < d.size()) break;
        size_t f = s.rfind(d, end - d.size());
        if (f == std::string::npos) break;
        rev.push_back(s.substr(f + d.size(), end - f - d.size()));
        end = f;
        ++n;
      }
      rev.push_back(s.substr(0, end));
      parts.assign(rev.rbegin(), rev.rend());
    }
  }
  auto l = make_list();
  for (auto& p : parts) l->items.emplace_back(std::move(p));
  return Value(l);
}

// str.format with {}, {0}, {name}, {{ and }}; format specs beyond a plain
// field are not supported.
std::string format_impl(const std::string& fmt, const CallArgs& a) {
  std::string out;
  size_t auto_index = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    const char c = fmt[i];
    if (c == '{' && i + 1 < fmt.size() && fmt[i + 1] == '{') {
      out += '{';
      ++i;
      continue;
    }
    if (c == '}' && i + 1 < fmt.size() && fmt[i + 1] == '}') {
      out += '}';
      ++i;
      continue;
    }
    if (c == '}') throw ValueError("Single '}' encountered in format string");
    if (c != '{') {
      out += c;
      continue;
    }
    const size_t close = fmt.find('}', i);
    if (close == std::string::npos) throw ValueError("Single '{' encountered in format string");
    std::string field = fmt.substr(i + 1, close - i - 1);
    const size_t colon = field.find_first_of(":!");
    if (colon != std::string::npos) {
      if (field.substr(colon) != ":" && field.substr(colon) != "!s") {
        throw NotImplementedError("format specification '" + field.substr(colon) + "' is not supported");
      }
      field = field.substr(0, colon);
    }
    Value v;
    if (field.empty()) {
      if (auto_index >= a.positional.size()) throw IndexError("Replacement index " + std::to_string(auto_index) + " out of range for positional args tuple");
      v = a.positional[auto_index++];
    } else if (std::all_of(field.begin(), field.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
      const size_t k = std::stoul(field);
      if (k >= a.positional.size()) throw IndexError("Replacement index " + field + " out of range for positional args tuple");
      v = a.positional[k];
    } else {
      bool found = false;
      for (const auto& [name, x] : a.keyword) {
        if (name == field) {
          v = x;
          found = true;
        }
      }
      if (!found) throw ValueError("KeyError: '" + field + "'");
    }
    out += v.str();
    i = close;
  }
  return out;
}

bool all_chars(const std::string& s, bool (*pred)(char32_t)) {
  if (s.empty()) return false;
  for (char32_t c : u32(s)) {
    if (!pred(c)) return false;
  }
  return true;
}

bool is_digit_char(char32_t c) { return text::is_decimal_digit(c) || (c >= 0xB2 && c <= 0xB3) || c == 0xB9; }

Value call_str(const std::string& s, std::string_view m, CallArgs& a);

// Methods of Markup text: text arguments are escaped first and text results
// stay Markup.
Value call_markup(const Value& self, std::string_view m, CallArgs& a) {
  if (m == "replace" || m == "format" || m == "join") {
    for (auto& v : a.positional) {
      if (m == "join") {
        std::vector<Value> items;
        for (const auto& item : iterate(v)) items.emplace_back(escape_for_markup(item));
        v = Value(make_list(std::move(items)));
      } else if (v.is_string()) {
        v = Value(escape_for_markup(v));
      }
    }
    for (auto& [k, v] : a.keyword) {
      if (v.is_string()) v = Value(escape_for_markup(v));
    }
  }
  Value r = call_str(self.as_string(), m, a);
  if (r.is_string()) return Value::markup(r.as_string());
  if (r.is_list()) {
    for (auto& item : r.as_list()->items) {
      if (item.is_string()) item = Value::markup(item.as_string());
    }
  }
  return r;
}

Value call_str(const std::string& s, std::string_view m, CallArgs& a) {
  if (m == "startswith" || m == "endswith") return Value(affix_match(s, need(a, 0, m), m == "startswith"));
  if (m == "split") return split_impl(s, a, false);
  if (m == "rsplit") return split_impl(s, a, true);
  if (m == "strip") return Value(strip_chars(s, a, true, true));
  if (m == "lstrip") return Value(strip_chars(s, a, true, false));
  if (m == "rstrip") return Value(strip_chars(s, a, false, true));
  if (m == "replace") {
    const std::string& from = need_str(a, 0, m);
    const std::string& to = need_str(a, 1, m);
    int64_t count = a.positional.size() > 2 ? a.positional[2].int_like() : -1;
    if (count < 0 && !from.empty()) return Value(text::replace_all(s, from, to));
    std::string out;
    if (from.empty()) {
      // Python inserts `to` between characters and at both ends.
      std::u32string cps = u32(s);
      int64_t n = 0;
      for (size_t i = 0; i <= cps.size(); ++i) {
        if (count < 0 || n < count) {
          out += to;
          ++n;
        }
        if (i < cps.size()) text::append_utf8(out, cps[i]);
      }
      return Value(std::move(out));
    }
    size_t pos = 0;
    for (int64_t n = 0; n < count; ++n) {
      size_t f = s.find(from, pos);
      if (f == std::string::npos) break;
      out += s.substr(pos, f - pos) + to;
      pos = f + from.size();
    }
    out += s.substr(pos);
    return Value(std::move(out));
  }
  if (m == "upper") return Value(text::to_upper(s));
  if (m == "lower") return Value(text::to_lower(s));
  if (m == "title") return Value(text::to_title(s));
  if (m == "capitalize") return Value(text::capitalize(s));
  if (m == "format") return Value(format_impl(s, a));
  if (m == "join") {
    std::string out;
    bool first = true;
    for (const auto& item : iterate(need(a, 0, m))) {
      if (!item.is_string()) {
        throw TypeError("sequence item: expected str instance, " + item.type_name() + " found");
      }
      if (!first) out += s;
      first = false;
      out += item.as_string();
    }
    return Value(std::move(out));
  }
  if (m == "count") {
    const std::string& sub = need_str(a, 0, m);
    if (sub.empty()) return Value(static_cast<int64_t>(text::length(s) + 1));
    int64_t n = 0;
    for (size_t p = s.find(sub); p != std::string::npos; p = s.find(sub, p + sub.size())) ++n;
    return Value(n);
  }
  if (m == "find" || m == "rfind" || m == "index") {
    const std::string& sub = need_str(a, 0, m);
    const size_t p = m == "rfind" ? s.rfind(sub) : s.find(sub);
    if (p == std::string::npos) {
      if (m == "index") throw ValueError("substring not found");
      return Value(int64_t{-1});
    }
    return Value(static_cast<int64_t>(text::length(std::string_view(s).substr(0, p))));
  }
  if (m == "splitlines") {
    auto l = make_list();
    for (auto line : text::split_lines(s)) l->items.emplace_back(std::string(line));
    return Value(l);
  }
  if (m == "isdigit") return Value(all_chars(s, is_digit_char));
  if (m == "isalpha") return Value(all_chars(s, text::is_alpha));
  if (m == "isalnum") return Value(all_chars(s, text::is_alnum));
  if (m == "isspace") return Value(all_chars(s, text::is_space));
  if (m == "isupper" || m == "islower") {
    const std::string lo = text::to_lower(s), up = text::to_upper(s);
    const bool cased = lo != up;
    return Value(cased && (m == "isupper" ? s == up : s == lo));
  }
  throw TemplateRuntimeError("unknown method '" + std::string(m) + "' of str");
}

Value call_list(const ListPtr& l, std::string_view m, CallArgs& a) {
  auto& items = l->items;
  if (m == "append") {
    items.push_back(need(a, 0, m));
    return Value();
  }
  if (m == "pop") {
    if (items.empty()) throw IndexError("pop from empty list");
    int64_t i = a.positional.empty() ? -1 : a.positional[0].int_like();
    if (i < 0) i += static_cast<int64_t>(items.size());
    if (i < 0 || i >= static_cast<int64_t>(items.size())) throw IndexError("pop index out of range");
    Value v = items[static_cast<size_t>(i)];
    items.erase(items.begin() + i);
    return v;
  }
  if (m == "insert") {
    int64_t i = need(a, 0, m).int_like();
    const int64_t n = static_cast<int64_t>(items.size());
    if (i < 0) i = std::max<int64_t>(0, i + n);
    i = std::min(i, n);
    items.insert(items.begin() + i, need(a, 1, m));
    return Value();
  }
  if (m == "extend") {
    for (auto& v : iterate(need(a, 0, m))) items.push_back(std::move(v));
    return Value();
  }
  if (m == "remove" || m == "index") {
    const Value& x = need(a, 0, m);
    for (size_t i = 0; i < items.size(); ++i) {
      if (values_equal(items[i], x)) {
        if (m == "index") return Value(static_cast<int64_t>(i));
        items.erase(items.begin() + static_cast<long>(i));
        return Value();
      }
    }
    throw ValueError("list." + std::string(m) + "(x): x not in list");
  }
  if (m == "count") {
    int64_t n = 0;
    for (const auto& v : items) n += values_equal(v, need(a, 0, m));
    return Value(n);
  }
  if (m == "reverse") {
    std::reverse(items.begin(), items.end());
    return Value();
  }
  if (m == "copy") return Value(make_list(items));
  if (m == "clear") {
    items.clear();
    return Value();
  }
  throw TemplateRuntimeError("unknown method '" + std::string(m) + "' of list");
}

Value call_dict(const DictPtr& d, std::string_view m, CallArgs& a) {
  if (m == "items" || m == "keys" || m == "values") {
    auto l = make_list();
    for (const auto& [k, v] : d->items) {
      if (m == "items") {
        l->items.emplace_back(make_list({k, v}, List::Kind::kTuple));
      } else {
        l->items.push_back(m == "keys" ? k : v);
      }
    }
    return Value(l);
  }
  if (m == "get") {
    if (Value* v = d->find(need(a, 0, m))) return *v;
    return a.positional.size() > 1 ? a.positional[1] : Value();
  }
  if (m == "pop") {
    const Value& k = need(a, 0, m);
    if (Value* v = d->find(k)) {
      Value out = *v;
      d->erase(k);
      return out;
    }
    if (a.positional.size() > 1) return a.positional[1];
    throw ValueError("KeyError: " + k.repr());
  }
  if (m == "setdefault") {
    const Value& k = need(a, 0, m);
    if (Value* v = d->find(k)) return *v;
    Value dflt = a.positional.size() > 1 ? a.positional[1] : Value();
    d->set(k, dflt);
    return dflt;
  }
  if (m == "update") {
    if (!a.positional.empty()) {
      const Value& o = a.positional[0];
      if (!o.is_dict()) throw TypeError("dict.update() argument must be a mapping");
      for (const auto& [k, v] : o.as_dict()->items) d->set(k, v);
    }
    for (const auto& [k, v] : a.keyword) d->set(Value(k), v);
    return Value();
  }
  if (m == "copy") {
    auto c = make_dict();
    c->items = d->items;
    return Value(c);
  }
  if (m == "clear") {
    d->items.clear();
    return Value();
  }
  throw TemplateRuntimeError("unknown method '" + std::string(m) + "' of dict");
}

// ---- globals ----

Value g_range(Evaluator&, CallArgs& a) {
  // Python builds ranges lazily; here they are lists, bounded so that a
  // template cannot exhaust memory with one call.
  constexpr int64_t kMaxRange = 1'000'000;
  std::vector<int64_t> n;
  for (const auto& v : a.positional) {
    if (!(v.is_int() || v.is_bool())) {
      v.require_defined();
      throw TypeError("'" + v.type_name() + "' object cannot be interpreted as an integer");
    }
    n.push_back(v.int_like());
  }
  int64_t start = 0, stop = 0, step = 1;
  if (n.size() == 1) {
    stop = n[0];
  } else if (n.size() == 2 || n.size() == 3) {
    start = n[0];
    stop = n[1];
    if (n.size() == 3) step = n[2];
  } else {
    throw TypeError("range expected at most 3 arguments, got " + std::to_string(n.size()));
  }
  if (step == 0) throw ValueError("range() arg 3 must not be zero");
  auto l = make_list();
  for (int64_t i = start; step > 0 ? i < stop : i > stop; i += step) {
    if (static_cast<int64_t>(l->items.size()) >= kMaxRange) {
      throw OverflowError("range too big, maximum size is " + std::to_string(kMaxRange));
    }
    l->items.emplace_back(i);
  }
  return Value(l);
}

Value g_dict(Evaluator&, CallArgs& a) {
  auto d = make_dict();
  if (!a.positional.empty()) {
    const Value& o = a.positional[0];
    if (o.is_dict()) {
      d->items = o.as_dict()->items;
    } else {
      for (const auto& pair : iterate(o)) {
        auto kv = iterate(pair);
        if (kv.size() != 2) throw ValueError("dictionary update sequence element has wrong length");
        d->set(kv[0], kv[1]);
      }
    }
  }
  for (const auto& [k, v] : a.keyword) d->set(Value(k), v);
  return Value(d);
}

Value g_namespace(Evaluator& ev, CallArgs& a) {
  auto ns = std::make_shared<NamespaceObject>();
  Value init = g_dict(ev, a);
  ns->attrs().items = init.as_dict()->items;
  return Value(ObjectPtr(ns));
}

Value g_cycler(Evaluator&, CallArgs& a) {
  if (a.positional.empty()) throw TypeError("at least one item has to be provided");
  return Value(ObjectPtr(std::make_shared<CyclerObject>(a.positional)));
}

Value g_joiner(Evaluator&, CallArgs& a) {
  return Value(ObjectPtr(std::make_shared<JoinerObject>(a.get(0, "sep").value_or(Value(", ")).str())));
}

}  // namespace

bool has_method(const Value& object, std::string_view name) {
  if (object.is_string()) return listed(kStrMethods, name);
  if (object.is_list()) {
    return object.as_list()->kind == List::Kind::kList ? listed(kListMethods, name)
                                                       : (name == "index" || name == "count");
  }
  if (object.is_dict()) return listed(kDictMethods, name);
  return false;
}

Value call_method(Evaluator&, const Value& object, std::string_view name, CallArgs& args) {
  if (object.is_markup()) return call_markup(object, name, args);
  if (object.is_string()) return call_str(object.as_string(), name, args);
  if (object.is_list()) return call_list(object.as_list(), name, args);
  if (object.is_dict()) return call_dict(object.as_dict(), name, args);
  throw TemplateRuntimeError("unknown method '" + std::string(name) + "'");
}

Value bound_method(const Value& object, std::string_view name) {
  return Value(ObjectPtr(std::make_shared<BoundMethodObject>(object, std::string(name))));
}

std::optional<Value> find_global(std::string_view name) {
  FunctionObject::Fn fn = nullptr;
  if (name == "range") fn = g_range;
  else if (name == "dict") fn = g_dict;
  else if (name == "namespace") fn = g_namespace;
  else if (name == "cycler") fn = g_cycler;
  else if (name == "joiner") fn = g_joiner;
  if (!fn) return std::nullopt;
  return Value(ObjectPtr(std::make_shared<FunctionObject>(std::string(name), fn)));
}

}  // namespace tavllm::jinja
