// Python methods of str, list and dict that templates call, and the global
// functions of Jinja2's default environment.
#include "promptcraft/jinja/builtins.h"

#include <algorithm>
#include <unordered_map>

#include "core/errors.h"
#include "core/random.h"
#include "core/text.h"
#include "promptcraft/jinja/big_integer.h"
#include "promptcraft/jinja/budget.h"
#include "promptcraft/jinja/errors.h"
#include "promptcraft/jinja/evaluator.h"
#include "promptcraft/jinja/objects.h"
#include "promptcraft/jinja/str_methods.h"

namespace tavllm::jinja {
namespace {

// Names looked up by method_kinds, which tells whether a list value has a method; call_list
// handles each of them.
constexpr std::string_view kListMethods[] = {
    "append", "clear", "copy", "count", "extend", "index", "insert", "pop", "remove", "reverse",
    "sort"};
// Names looked up by method_kinds for dict values; call_dict handles each of them.
constexpr std::string_view kDictMethods[] = {
    "clear", "copy", "fromkeys", "get", "items", "keys", "pop", "popitem", "setdefault", "update",
    "values"};

template <size_t N>
bool listed(const std::string_view (&names)[N], std::string_view name) {
  for (auto n : names) {
    if (n == name) return true;
  }
  return false;
}

// Accepts ints and bools, so True counts as 1. A big integer raises through throw_index_overflow,
// and require_defined is called before the TypeError is built.
int64_t index_value(const Value& v) {
  if (v.is_big_int()) throw_index_overflow();
  if (!(v.is_int() || v.is_bool())) {
    v.require_defined();
    throw TypeError(quoted_type(v) + " object cannot be interpreted as an integer");
  }
  return v.int_like();
}

// list.index / tuple.index(value, start=0, stop=maxsize, /) and count(value, /).
Value sequence_lookup(const List& l, std::string_view m, const CallArgs& a) {
  const auto& items = l.items;
  const std::string type = l.kind == List::Kind::kList ? "list" : l.kind == List::Kind::kTuple ? "tuple" : "range";
  if (m == "count") {
    check_positional(a, type + ".count", 1, 1);
    int64_t n = 0;
    for (const auto& v : items) n += values_equal(v, a.positional[0]);
    return Value(n);
  }
  check_positional(a, type + ".index", 1, 3);
  const int64_t len = static_cast<int64_t>(items.size());
  // Bounds follow Python slicing: a negative value has len added and is clamped to [0, len]. With
  // len 5, a start of -2 gives 3, -9 gives 0, and a stop of 10 gives 5.
  auto bound = [&](size_t i, int64_t dflt) {
    if (i >= a.positional.size()) return dflt;
    int64_t v = index_value(a.positional[i]);
    if (v < 0) v = std::max<int64_t>(0, v + len);
    return std::min(v, len);
  };
  const int64_t start = bound(1, 0);
  const int64_t stop = bound(2, len);
  for (int64_t i = start; i < stop; ++i) {
    if (values_equal(items[static_cast<size_t>(i)], a.positional[0])) return Value(i);
  }
  // A range reports the missing value itself, e.g. "3 is not in range"; lists and tuples use the
  // generic message.
  if (l.kind == List::Kind::kRange) throw ValueError(a.positional[0].repr() + " is not in range");
  throw ValueError(type + ".index(x): x not in " + type);
}

Value call_list(const ListPtr& l, std::string_view m, CallArgs& a) {
  auto& items = l->items;
  // Tuples, ranges and other list kinds are routed to the read-only lookup.
  if (l->kind != List::Kind::kList) return sequence_lookup(*l, m, a);
  if (m == "index" || m == "count") return sequence_lookup(*l, m, a);
  const std::string name = "list." + std::string(m);
  if (m == "append") {
    check_positional(a, name, 1, 1);
    // The new item is charged to the list's budget and recorded with note_stored before it is
    // stored.
    l->hold_items(1);
    note_stored(l, a.positional[0]);
    items.push_back(a.positional[0]);
    return Value();
  }
  if (m == "pop") {
    check_positional(a, name, 0, 1);
    if (items.empty()) throw IndexError("pop from empty list");
    // With no argument, pop takes index -1, the last item. On 3 items, pop(-1) removes index 2,
    // while pop(-4) wraps to -1 and raises IndexError.
    int64_t i = a.positional.empty() ? -1 : index_value(a.positional[0]);
    if (i < 0) i += static_cast<int64_t>(items.size());
    if (i < 0 || i >= static_cast<int64_t>(items.size())) throw IndexError("pop index out of range");
    Value v = items[static_cast<size_t>(i)];
    // Charged one step for each element the erase shifts down.
    RenderBudget::steps(items.size() - static_cast<size_t>(i));
    items.erase(items.begin() + i);
    return v;
  }
  if (m == "insert") {
    check_positional(a, name, 2, 2);
    int64_t i = index_value(a.positional[0]);
    const int64_t n = static_cast<int64_t>(items.size());
    // Clamped like Python: on 3 items, insert(-10, x) inserts at 0 and insert(99, x) appends.
    if (i < 0) i = std::max<int64_t>(0, i + n);
    i = std::min(i, n);
    RenderBudget::steps(static_cast<uint64_t>(n - i));
    l->hold_items(1);
    note_stored(l, a.positional[1]);
    items.insert(items.begin() + i, a.positional[1]);
    return Value();
  }
  if (m == "extend") {
    check_positional(a, name, 1, 1);
    // The argument is iterated into a separate vector first, so l.extend(l) doubles the list
    // instead of growing while it is read.
    std::vector<Value> more = iterate(a.positional[0]);
    l->hold_items(more.size());
    for (auto& v : more) {
      note_stored(l, v);
      items.push_back(std::move(v));
    }
    return Value();
  }
  if (m == "remove") {
    check_positional(a, name, 1, 1);
    // Only the first equal item is removed.
    for (size_t i = 0; i < items.size(); ++i) {
      if (values_equal(items[i], a.positional[0])) {
        RenderBudget::steps(items.size() - i);
        items.erase(items.begin() + static_cast<long>(i));
        return Value();
      }
    }
    throw ValueError("list.remove(x): x not in list");
  }
  if (m == "reverse") {
    check_positional(a, name, 0, 0);
    RenderBudget::steps(items.size());
    std::reverse(items.begin(), items.end());
    return Value();
  }
  if (m == "copy") {
    check_positional(a, name, 0, 0);
    RenderBudget::steps(items.size());
    return Value(make_list(items));
  }
  if (m == "clear") {
    check_positional(a, name, 0, 0);
    items.clear();
    return Value();
  }
  if (m == "sort") {
    // sort(*, key=None, reverse=False): keyword-only; a key function is a
    // Python callable that templates cannot write, so only None is taken.
    if (!a.positional.empty()) throw TypeError("sort() takes no positional arguments");
    a.check(name, 0, {"key", "reverse"});
    const Value key = a.get(0, "key").value_or(Value());
    if (!key.is_none()) throw TypeError("list.sort() key functions are not supported in templates");
    const bool rev = a.get(1, "reverse").value_or(Value(false)).truthy();
    // A stable sort with a flipped comparator for reverse keeps equal items in their original
    // order, as Python's reverse=True does.
    std::stable_sort(items.begin(), items.end(), [rev](const Value& x, const Value& y) {
      return rev ? values_less(y, x) : values_less(x, y);
    });
    return Value();
  }
  throw TemplateRuntimeError("unknown method '" + std::string(m) + "' of list");
}

// Builds a new list from the dict's pairs in stored order: two-element tuples for items, else the
// keys or the values. Later changes to the dict do not show up in this list.
Value dict_view(const Dict& d, List::Kind kind) {
  auto l = make_list({}, kind);
  l->hold_items(d.items.size());
  RenderBudget::steps(d.items.size());
  l->items.reserve(d.items.size());
  for (const auto& [k, v] : d.items) {
    if (kind == List::Kind::kDictItems) {
      l->items.emplace_back(make_list({k, v}, List::Kind::kTuple));
    } else {
      l->items.push_back(kind == List::Kind::kDictKeys ? k : v);
    }
  }
  return Value(l);
}

// Dicts, and lists whose unhashable() is true, cannot be keys; other values pass.
void check_key(const Value& k) {
  if ((k.is_list() && k.as_list()->unhashable()) || k.is_dict()) {
    throw TypeError("unhashable type: " + quoted_type(k));
  }
}

Value call_dict(const DictPtr& d, std::string_view m, CallArgs& a) {
  const std::string name = "dict." + std::string(m);
  if (m == "items" || m == "keys" || m == "values") {
    check_positional(a, name, 0, 0);
    return dict_view(*d, m == "items"  ? List::Kind::kDictItems
                         : m == "keys" ? List::Kind::kDictKeys
                                       : List::Kind::kDictValues);
  }
  if (m == "get") {
    check_positional(a, name, 1, 2);
    check_key(a.positional[0]);
    if (Value* v = d->find(a.positional[0])) return *v;
    // With no default, a missing key gives None.
    return a.positional.size() > 1 ? a.positional[1] : Value();
  }
  if (m == "pop") {
    check_positional(a, name, 1, 2);
    const Value& k = a.positional[0];
    check_key(k);
    if (Value* v = d->find(k)) {
      Value out = *v;
      d->erase(k);
      return out;
    }
    if (a.positional.size() > 1) return a.positional[1];
    // A missing key with no default raises "KeyError: <repr>" as a ValueError.
    throw ValueError("KeyError: " + k.repr());
  }
  if (m == "popitem") {
    check_positional(a, name, 0, 0);
    if (d->items.empty()) throw ValueError("KeyError: 'popitem(): dictionary is empty'");
    // Takes the last stored pair, so repeated calls remove pairs in last-in, first-out order.
    auto last = d->items.back();
    d->erase(last.first);
    return Value(make_list({last.first, last.second}, List::Kind::kTuple));
  }
  if (m == "setdefault") {
    check_positional(a, name, 1, 2);
    const Value& k = a.positional[0];
    check_key(k);
    if (Value* v = d->find(k)) return *v;
    // The default, None if not given, is stored under the key and also returned.
    Value dflt = a.positional.size() > 1 ? a.positional[1] : Value();
    note_stored(d, dflt);
    d->set(k, dflt);
    return dflt;
  }
  if (m == "update") {
    if (a.positional.size() > 1) {
      throw TypeError("update expected at most 1 argument, got " + std::to_string(a.positional.size()));
    }
    if (!a.positional.empty()) {
      const Value& o = a.positional[0];
      // A dict argument is copied pair by pair. Any other iterable must yield items of exactly two
      // elements, each key checked for hashability.
      if (o.is_dict()) {
        RenderBudget::steps(o.as_dict()->items.size());
        d->reserve(d->items.size() + o.as_dict()->items.size());
        for (const auto& [k, v] : o.as_dict()->items) {
          note_stored(d, k);
          note_stored(d, v);
          d->set(k, v);
        }
      } else {
        for (const auto& pair : iterate(o.require_defined())) {
          auto kv = iterate(pair);
          if (kv.size() != 2) throw ValueError("dictionary update sequence element has wrong length");
          check_key(kv[0]);
          note_stored(d, kv[0]);
          note_stored(d, kv[1]);
          d->set(kv[0], kv[1]);
        }
      }
    }
    // Keyword arguments are applied last, so they override: d.update({'a': 1}, a=2) leaves a = 2.
    RenderBudget::steps(a.keyword.size());
    d->reserve(d->items.size() + a.keyword.size());
    for (const auto& [k, v] : a.keyword) {
      note_stored(d, v);
      RenderBudget::bytes(k.size());  // the name's copy, kept as a key
      d->set(Value(k), v);
    }
    return Value();
  }
  // Builds a new dict that does not depend on d; every key shares the same value v, which defaults
  // to None.
  if (m == "fromkeys") {
    check_positional(a, name, 1, 2);
    auto out = make_dict();
    const Value v = a.positional.size() > 1 ? a.positional[1] : Value();
    for (const auto& k : iterate(a.positional[0].require_defined())) {
      check_key(k);
      out->set(k, v);
    }
    return Value(out);
  }
  if (m == "copy") {
    check_positional(a, name, 0, 0);
    auto c = make_dict();
    c->assign(*d);
    return Value(c);
  }
  if (m == "clear") {
    check_positional(a, name, 0, 0);
    d->clear();
    return Value();
  }
  throw TemplateRuntimeError("unknown method '" + std::string(m) + "' of dict");
}

// ---- globals ----

Value g_range(Evaluator&, CallArgs& a) {
  // Python builds ranges lazily; here they are lists, bounded so that a
  // template cannot exhaust memory with one call.
  constexpr int64_t kMaxRange = 1'000'000;
  // Arguments must be ints or bools; a big integer raises OverflowError instead of a TypeError.
  std::vector<int64_t> n;
  for (const auto& v : a.positional) {
    if (v.is_big_int()) throw OverflowError("range() arguments beyond 64 bits are not supported");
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
    // Zero arguments also reach this branch, reporting "got 0".
    throw TypeError("range expected at most 3 arguments, got " + std::to_string(n.size()));
  }
  if (step == 0) throw ValueError("range() arg 3 must not be zero");
  auto l = make_list({}, List::Kind::kRange);
  l->range_start = start;
  l->range_stop = stop;
  l->range_step = step;
  // Python's length of the range, within the render's budget.
  const __int128 span = step > 0 ? static_cast<__int128>(stop) - start : static_cast<__int128>(start) - stop;
  const __int128 magnitude = step > 0 ? step : -static_cast<__int128>(step);
  const __int128 count = span <= 0 ? 0 : (span + magnitude - 1) / magnitude;
  // At most 1,000,000 items are materialised; the check runs before any budget is charged or any
  // item is built.
  if (count > kMaxRange) {
    throw OverflowError("range too big, maximum size is " + std::to_string(kMaxRange));
  }
  l->hold_items(static_cast<uint64_t>(count));
  RenderBudget::steps(static_cast<uint64_t>(count));
  for (__int128 k = 0; k < count; ++k) {
    // The product is taken in 128 bits and then narrowed; it fits in int64_t because every item
    // lies between start and stop.
    l->items.emplace_back(static_cast<int64_t>(start + k * step));
  }
  return Value(l);
}

// Jinja2's lipsum word list and paragraph rules (commas and full stops at
// random distances), drawn from the system's random source.
constexpr std::string_view kLoremWords =
    "a ac accumsan ad adipiscing aenean aliquam aliquet amet ante aptent arcu at auctor augue "
    "bibendum blandit class commodo condimentum congue consectetuer consequat conubia convallis "
    "cras cubilia cum curabitur curae cursus dapibus diam dictum dictumst dignissim dis dolor "
    "donec dui duis egestas eget eleifend elementum elit enim erat eros est et etiam eu euismod "
    "facilisi facilisis fames faucibus felis fermentum feugiat fringilla fusce gravida habitant "
    "habitasse hac hendrerit hymenaeos iaculis id imperdiet in inceptos integer interdum ipsum "
    "justo lacinia lacus laoreet lectus leo libero ligula litora lobortis lorem luctus maecenas "
    "magna magnis malesuada massa mattis mauris metus mi molestie mollis montes morbi mus nam "
    "nascetur natoque nec neque netus nibh nisi nisl non nonummy nostra nulla nullam nunc odio "
    "orci ornare parturient pede pellentesque penatibus per pharetra phasellus placerat platea "
    "porta porttitor posuere potenti praesent pretium primis proin pulvinar purus quam quis "
    "quisque rhoncus ridiculus risus rutrum sagittis sapien scelerisque sed sem semper senectus "
    "sit sociis sociosqu sodales sollicitudin suscipit suspendisse taciti tellus tempor tempus "
    "tincidunt torquent tortor tristique turpis ullamcorper ultrices ultricies urna ut varius "
    "vehicula vel velit venenatis vestibulum vitae vivamus viverra volutpat vulputate";

Value g_lipsum(Evaluator& ev, CallArgs& a) {
  // Accepts n, html, min and max by position or keyword, with defaults 5, True, 20 and 100.
  a.check("generate_lorem_ipsum", 4, {"n", "html", "min", "max"});
  const int64_t n = index_value(a.get(0, "n").value_or(Value(int64_t{5})));
  const bool html = a.get(1, "html").value_or(Value(true)).truthy();
  const int64_t lo = index_value(a.get(2, "min").value_or(Value(int64_t{20})));
  const int64_t hi = index_value(a.get(3, "max").value_or(Value(int64_t{100})));
  // Caps the paragraph count and the word bound before any text is built.
  if (n > 10'000 || hi > 1'000'000) throw OverflowError("lipsum text too large");
  const std::vector<std::string_view> words = text::split_whitespace(kLoremWords);
  SeededRandom& rng = ev.random();
  // randrange(a, b) for b > a.
  auto randrange = [&](int64_t a_, int64_t b_) {
    if (b_ <= a_) throw ValueError("empty range for randrange() (" + std::to_string(a_) + ", " + std::to_string(b_) + ")");
    return a_ + static_cast<int64_t>(rng.below(static_cast<uint32_t>(b_ - a_)));
  };
  std::vector<std::string> paragraphs;
  for (int64_t p = 0; p < n; ++p) {
    bool next_capitalized = true;
    int64_t last_comma = 0, last_fullstop = 0;
    std::string_view last;
    std::string para;
    // Each paragraph draws its own word count in [min, max), so max itself never occurs.
    const int64_t count = randrange(lo, hi);
    // A word takes a few random draws: four steps.
    RenderBudget::steps(static_cast<uint64_t>(count) * 4);
    RenderBudget::bytes(static_cast<uint64_t>(count), 16);  // a word and its space
    for (int64_t idx = 0; idx < count; ++idx) {
      std::string_view pick;
      // A word is redrawn until it differs from the previous one.
      do {
        pick = words[rng.below(static_cast<uint32_t>(words.size()))];
      } while (pick == last);
      last = pick;
      std::string word(pick);
      if (next_capitalized) {
        word = text::capitalize(word);
        next_capitalized = false;
      }
      // A comma follows once the distance from the last comma exceeds a fresh random 3 to 7. Each
      // comma also pushes the full-stop reference two words later.
      if (idx - randrange(3, 8) > last_comma) {
        last_comma = idx;
        last_fullstop += 2;
        word += ',';
      }
      // A full stop follows once the distance from the last one exceeds a random 10 to 19; it
      // resets both references and capitalises the next word.
      if (idx - randrange(10, 20) > last_fullstop) {
        last_comma = last_fullstop = idx;
        word += '.';
        next_capitalized = true;
      }
      if (!para.empty()) para += ' ';
      para += word;
    }
    // Every paragraph ends with a full stop, which replaces a trailing comma.
    if (text::ends_with(para, ",")) {
      para.back() = '.';
    } else if (!text::ends_with(para, ".")) {
      para += '.';
    }
    paragraphs.push_back(std::move(para));
  }
  // Plain text joins paragraphs with a blank line. In HTML, each paragraph is escaped, wrapped in
  // <p> and joined by "\n", then returned as markup so it is not escaped again.
  if (!html) return Value(text::join(paragraphs, "\n\n"));
  for (auto& p : paragraphs) p = "<p>" + html_escape(p) + "</p>";
  return Value::markup(text::join(paragraphs, "\n"));
}

Value g_dict(Evaluator&, CallArgs& a) {
  auto d = make_dict();
  if (!a.positional.empty()) {
    const Value& o = a.positional[0];
    // A dict argument is copied whole; any other argument must yield two-element pairs. Keyword
    // arguments are applied afterwards and override duplicate keys.
    if (o.is_dict()) {
      d->assign(*o.as_dict());
    } else {
      for (const auto& pair : iterate(o)) {
        auto kv = iterate(pair);
        if (kv.size() != 2) throw ValueError("dictionary update sequence element has wrong length");
        d->set(kv[0], kv[1]);
      }
    }
  }
  RenderBudget::steps(a.keyword.size());
  d->reserve(d->items.size() + a.keyword.size());
  for (const auto& [k, v] : a.keyword) {
    RenderBudget::bytes(k.size());  // the name's copy, kept as a key
    d->set(Value(k), v);
  }
  return Value(d);
}

Value g_namespace(Evaluator& ev, CallArgs& a) {
  auto ns = make_object<NamespaceObject>();
  // Reusing g_dict means namespace(a=1) and namespace({'a': 1}) give the same attributes.
  Value init = g_dict(ev, a);
  ns->attrs().assign(*init.as_dict());
  return Value(ObjectPtr(ns));
}

Value g_cycler(Evaluator&, CallArgs& a) {
  if (a.positional.empty()) throw TypeError("at least one item has to be provided");
  // The positional items are moved into the cycler; at least one is required.
  return Value(ObjectPtr(make_object<CyclerObject>(std::move(a.positional))));
}

Value g_joiner(Evaluator&, CallArgs& a) {
  // The separator, taken by position or as "sep", is converted with str() and charged to the byte
  // budget.
  std::string sep = a.get(0, "sep").value_or(Value(", ")).str();
  RenderBudget::bytes(sep.size());
  return Value(ObjectPtr(make_object<JoinerObject>(std::move(sep))));
}

}  // namespace

// Returns a bit set of the value types that have a method with this name. For example, "pop" gives
// kMethodOfList | kMethodOfDict, plus the str bit if is_str_method accepts it.
uint8_t method_kinds(std::string_view name) {
  // Names longer than kLongestBuiltinName return 0 without any lookup.
  if (name.size() > kLongestBuiltinName) return 0;
  // Most attribute names of a template (role, content, ...) are no method.
  static const auto* const table = [] {
    auto* t = new std::unordered_map<std::string_view, uint8_t>();
    for (auto n : kListMethods) (*t)[n] |= kMethodOfList;
    for (auto n : kDictMethods) (*t)[n] |= kMethodOfDict;
    (*t)["index"] |= kMethodOfTuple;
    (*t)["count"] |= kMethodOfTuple;
    return t;
  }();
  uint8_t kinds = is_str_method(name) ? kMethodOfStr : 0;
  const auto it = table->find(name);
  return it == table->end() ? kinds : static_cast<uint8_t>(kinds | it->second);
}

bool has_method(const Value& object, std::string_view name) {
  return has_method(object, method_kinds(name));
}

bool has_method(const Value& object, uint8_t kinds) {
  if (kinds == 0) return false;
  if (object.is_string()) return (kinds & kMethodOfStr) != 0;
  if (object.is_list()) {
    // A list view is a plain list; only own lists have other kinds.
    const List::Kind kind = object.owns_list() ? object.as_list()->kind : List::Kind::kList;
    switch (kind) {
      case List::Kind::kList: return (kinds & kMethodOfList) != 0;
      case List::Kind::kTuple:
      // Tuples and ranges expose only the names flagged kMethodOfTuple, index and count.
      case List::Kind::kRange: return (kinds & kMethodOfTuple) != 0;
      default: return false;
    }
  }
  if (object.is_dict()) return (kinds & kMethodOfDict) != 0;
  return false;
}

Value call_method(Evaluator&, const Value& object, std::string_view name, CallArgs& args) {
  // Dispatch goes by value type only: strings, then lists, then dicts; any other value raises.
  if (object.is_string()) return call_str_method(object, name, args);
  if (object.is_list()) return call_list(object.as_list(), name, args);
  if (object.is_dict()) return call_dict(object.as_dict(), name, args);
  throw TemplateRuntimeError("unknown method '" + std::string(name) + "'");
}

Value bound_method(const Value& object, std::string_view name) {
  // Pairs the object with the method name so the call can be made later.
  return Value(ObjectPtr(make_object<BoundMethodObject>(object, std::string(name))));
}

// Six names are known; each lookup builds a new FunctionObject, and any other name gives nullopt.
std::optional<Value> find_global(std::string_view name) {
  FunctionObject::Fn fn = nullptr;
  if (name == "range") fn = g_range;
  else if (name == "dict") fn = g_dict;
  else if (name == "namespace") fn = g_namespace;
  else if (name == "cycler") fn = g_cycler;
  else if (name == "joiner") fn = g_joiner;
  else if (name == "lipsum") fn = g_lipsum;
  if (!fn) return std::nullopt;
  return Value(ObjectPtr(make_object<FunctionObject>(std::string(name), fn)));
}

}  // namespace tavllm::jinja
