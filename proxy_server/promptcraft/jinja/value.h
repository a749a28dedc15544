// The value model of the template engine: what template expressions compute.
//
// Values mirror the Python objects a Jinja2 template sees: None, the
// undefined value, bool, int (an int64_t, or a big integer beyond that
// range: see big_integer.h), float,
// str (UTF-8; lengths and indexes in code points), list/tuple, dict
// (insertion-ordered) and a few objects (namespace, macro, loop, builtin
// functions, bound methods).
//
// Lists and dicts are shared and mutable: copying a Value copies the
// reference, so `x.append(1)` in a template is seen through every variable
// that holds the same list, as in Python. Values are not thread-safe; one
// render owns its values.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/json.h"
#include "promptcraft/jinja/budget.h"

namespace tavllm::jinja {

class Value;
struct List;
struct Dict;
class Object;
class Evaluator;
using ListPtr = std::shared_ptr<List>;
using DictPtr = std::shared_ptr<Dict>;
using ObjectPtr = std::shared_ptr<Object>;

struct NoneValue {};
// A text, list or dict of the render's JSON variables, read in place. The
// variables outlive the render, so a view never dangles; a list or dict view
// becomes an engine List or Dict (once per node and render, see ViewScope)
// only when a template asks for one, for instance to call a method on it.
struct JsonRef {
  const Json* node;
};
// An undefined value carries the message of the UndefinedError it raises
// when it is used for anything but printing, testing or defaulting.
// Most undefined values name a text that outlives every value of the render:
// a name the template spells (a variable, a macro's parameter) or a fixed
// message. Those hold a view of it and allocate nothing, however long the
// name; the message is composed only when it is raised. The others (a
// missing attribute or element, named by a text the render computed) hold
// what they compose behind a pointer, charged to the render's byte budget
// while they live, the computed text cut (kNamedTextLimit). Every Value
// stays small (a text is the largest alternative), and copying or moving
// one is cheap.
struct UndefinedInfo {
  std::string hint;
  std::string owner;  // non-empty: hint is "'<owner>' has no attribute '<attr>'"
  std::string attr;
  uint64_t held_bytes = 0;  // charged while it lives
  UndefinedInfo(std::string h, std::string o, std::string a);
  ~UndefinedInfo();
  UndefinedInfo(const UndefinedInfo&) = delete;
  UndefinedInfo& operator=(const UndefinedInfo&) = delete;
};
struct UndefinedValue {
  enum class Form : uint8_t {
    kComposed,   // *info
    kName,       // "'<text>' is undefined"
    kParameter,  // "parameter '<text>' was not provided"
    kFixed,      // "<text>"
  };
  std::shared_ptr<const UndefinedInfo> info;  // kComposed only
  // The view of the other forms (a name's bytes, or a fixed message).
  const char* text = nullptr;
  uint32_t size = 0;
  Form form = Form::kComposed;
};
// How many code points of a text the render computed an undefined value
// keeps to name it (a missing attribute read by a key, an element's key):
// longer ones are cut, marked " [... N more bytes cut]".
inline constexpr size_t kNamedTextLimit = 4096;
// An integer outside the int64_t range, exact: a Json uint64_t above
// INT64_MAX or a core big integer (core/json.h). Immutable and shared.
struct BigInteger {
  std::shared_ptr<const Json> number;
};

class Value {
 public:
  using Storage = std::variant<NoneValue, UndefinedValue, bool, int64_t, double, std::string,
                               ListPtr, DictPtr, ObjectPtr, JsonRef, BigInteger>;

  Value() : v_(NoneValue{}) {}
  Value(NoneValue n) : v_(n) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(int64_t{i}) {}
  Value(int64_t i) : v_(i) {}
  Value(size_t i) : v_(static_cast<int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(ListPtr l) : v_(std::move(l)) {}
  Value(DictPtr d) : v_(std::move(d)) {}
  Value(ObjectPtr o) : v_(std::move(o)) {}
  explicit Value(JsonRef r) : v_(r) {}
  // REQUIRES: b.number is an integer outside the int64_t range (from_json
  // and integer_value make such values from any integer).
  explicit Value(BigInteger b) : v_(std::move(b)) {}

  // Most values a render makes are None, numbers or views: copying, moving
  // and destroying those skips std::variant's out-of-line visit.
  // A copied text counts against the render's byte budget (see budget.h).
  Value(const Value& o) : markup_(o.markup_) {
    if (!copy_trivial(o.v_)) copy_storage(o.v_);
  }
  Value(Value&& o) noexcept : markup_(o.markup_) {
    if (!copy_trivial(o.v_)) new (&v_) Storage(std::move(o.v_));
  }
  Value& operator=(const Value& o) {
    if (this != &o) {
      if (trivial(v_.index()) && copy_trivial(o.v_)) {
        // Both alternatives are trivial: nothing to release.
      } else {
        assign_storage(o.v_);
      }
      markup_ = o.markup_;
    }
    return *this;
  }
  Value& operator=(Value&& o) noexcept {
    if (this != &o) {
      if (trivial(v_.index()) && copy_trivial(o.v_)) {
        // Both alternatives are trivial: nothing to release.
      } else {
        v_ = std::move(o.v_);
      }
      markup_ = o.markup_;
    }
    return *this;
  }
  ~Value() {
    if (!trivial(v_.index())) v_.~Storage();
  }
  // Makes this None, releasing what it held (`*this = Value()` without a
  // temporary).
  void reset() {
    if (trivial(v_.index())) {
      new (&v_) Storage();
    } else {
      v_.emplace<0>();
    }
    markup_ = false;
  }

  // The JSON value `j` as a template value: scalars by value, texts, lists
  // and dicts as views of `j`, which must outlive the value. REQUIRES: an
  // active ViewScope on this thread.
  static Value view(const Json& j);
  // Makes this value a view of `j` in place (what `*this = view(j)` does,
  // without a temporary). Views own nothing, so `j` may be a member of the
  // node this value viewed before.
  void assign_view(const Json& j);
  // An undefined value whose message is `hint`, composed by the caller:
  // charged while it lives.
  static Value undefined(std::string hint);
  // An undefined value of the form `form` naming `text` (see UndefinedValue).
  // REQUIRES: `text` outlives every value of the render (a name of the
  // compiled template, or a literal); form != kComposed.
  static Value undefined(UndefinedValue::Form form, std::string_view text);
  // "'<owner>' has no attribute '<attr>'", `attr` cut to kNamedTextLimit
  // code points; charged while it lives.
  static Value missing_attribute(std::string owner, std::string_view attr);
  // A text marked safe (Jinja2's Markup): what tojson, safe and escape
  // return. Without autoescaping it prints as itself, but combining it with
  // plain text through +, % or its own methods HTML-escapes the plain text,
  // as Markup does in Python.
  static Value markup(std::string s) { Value v(std::move(s)); v.markup_ = true; return v; }
  bool is_markup() const { return markup_ && is_string(); }
  // This text with the markup mark of `like` (for operations that keep it).
  static Value text_like(std::string s, const Value& like) {
    return like.is_markup() ? markup(std::move(s)) : Value(std::move(s));
  }

  bool is_none() const { return std::holds_alternative<NoneValue>(v_); }
  bool is_undefined() const { return std::holds_alternative<UndefinedValue>(v_); }
  bool is_bool() const { return std::holds_alternative<bool>(v_); }
  // An int64_t integer; integers beyond that range are big (is_big_int).
  bool is_int() const { return std::holds_alternative<int64_t>(v_); }
  bool is_big_int() const { return std::holds_alternative<BigInteger>(v_); }
  bool is_float() const { return std::holds_alternative<double>(v_); }
  // int (of either size), float or bool (Python's numbers.Number).
  bool is_number() const { return is_int() || is_float() || is_bool() || is_big_int(); }
  bool is_string() const {
    return std::holds_alternative<std::string>(v_) || (is_view() && json_node()->is_string());
  }
  bool is_list() const {
    return std::holds_alternative<ListPtr>(v_) || (is_view() && json_node()->is_array());
  }
  bool is_dict() const {
    return std::holds_alternative<DictPtr>(v_) || (is_view() && json_node()->is_object());
  }
  // A view of a JSON node (see JsonRef), and that node.
  bool is_view() const { return std::holds_alternative<JsonRef>(v_); }
  const Json* json_node() const { return std::get<JsonRef>(v_).node; }
  // Holds its own engine List or Dict (not a view).
  bool owns_list() const { return std::holds_alternative<ListPtr>(v_); }
  bool owns_dict() const { return std::holds_alternative<DictPtr>(v_); }
  bool is_object() const { return std::holds_alternative<ObjectPtr>(v_); }

  bool as_bool() const { return std::get<bool>(v_); }
  int64_t as_int() const { return std::get<int64_t>(v_); }
  // The exact number of a big integer (never within int64_t).
  const Json& as_big_int() const { return *std::get<BigInteger>(v_).number; }
  double as_float() const { return std::get<double>(v_); }
  const std::string& as_string() const {
    if (const auto* s = std::get_if<std::string>(&v_)) return *s;
    return json_node()->get_ref<const std::string&>();
  }
  // A view becomes the render's List or Dict of its node here.
  const ListPtr& as_list() const {
    if (const auto* l = std::get_if<ListPtr>(&v_)) return *l;
    return materialized_list();
  }
  const DictPtr& as_dict() const {
    if (const auto* d = std::get_if<DictPtr>(&v_)) return *d;
    return materialized_dict();
  }
  const ObjectPtr& as_object() const { return std::get<ObjectPtr>(v_); }
  // The message an undefined value raises (REQUIRES: is_undefined()).
  std::string undefined_hint() const;
  const Storage& storage() const { return v_; }
  // The text of a plain (non-markup) string value for appending in place, or
  // nullptr.
  std::string* mutable_plain_string() {
    return markup_ ? nullptr : std::get_if<std::string>(&v_);
  }

  // int or bool as an integer (REQUIRES: is_int() || is_bool()).
  int64_t int_like() const { return is_bool() ? (as_bool() ? 1 : 0) : as_int(); }
  // Any number as a double (REQUIRES: is_number()): a big integer rounds to
  // the nearest, and one beyond the double range is Python's OverflowError
  // "int too large to convert to float".
  double to_double() const;

  // Python truth value. Generators and objects are always true.
  bool truthy() const;
  // Python's str() ("" for undefined) and repr().
  std::string str() const;
  std::string repr() const;
  // Python's type name: "str", "int", "NoneType", "list", "dict", ...
  std::string type_name() const;

  // Throws UndefinedError when this value is undefined.
  const Value& require_defined() const;

 private:
  // An undefined value holding what it says, charged while it lives.
  static Value composed_undefined(std::string hint, std::string owner, std::string attr);
  const ListPtr& materialized_list() const;
  const DictPtr& materialized_dict() const;

  // Copies of the other alternatives, out of line (a copied text is
  // charged to the budget first), so that the copies of trivial values
  // inlined everywhere stay small.
  void copy_storage(const Storage& o);
  void assign_storage(const Storage& o);

  // Alternatives without resources (none, bool, int, float, view).
  static constexpr uint32_t kTrivialAlternatives = (1u << 0) | (1u << 2) | (1u << 3) | (1u << 4) | (1u << 9);
  // (False when valueless after a failed assignment: index() is npos.)
  static bool trivial(size_t index) { return index < 32 && ((kTrivialAlternatives >> index) & 1u); }
  // Constructs v_ (over no live value, or over a trivial one) as a copy of
  // `o` when `o` holds a trivial alternative; false otherwise.
  bool copy_trivial(const Storage& o) {
    switch (o.index()) {
      case 0: new (&v_) Storage(std::in_place_index<0>); return true;
      case 2: new (&v_) Storage(std::in_place_index<2>, *std::get_if<2>(&o)); return true;
      case 3: new (&v_) Storage(std::in_place_index<3>, *std::get_if<3>(&o)); return true;
      case 4: new (&v_) Storage(std::in_place_index<4>, *std::get_if<4>(&o)); return true;
      case 9: new (&v_) Storage(std::in_place_index<9>, *std::get_if<9>(&o)); return true;
      default: return false;
    }
  }

  // Lifetime managed by hand (see the copy and move members).
  union {
    Storage v_;
  };
  bool markup_ = false;
};
static_assert(std::is_same_v<std::variant_alternative_t<0, Value::Storage>, NoneValue> &&
              std::is_same_v<std::variant_alternative_t<2, Value::Storage>, bool> &&
              std::is_same_v<std::variant_alternative_t<3, Value::Storage>, int64_t> &&
              std::is_same_v<std::variant_alternative_t<4, Value::Storage>, double> &&
              std::is_same_v<std::variant_alternative_t<9, Value::Storage>, JsonRef>,
              "kTrivialAlternatives names the trivial alternatives");
// Values are moved and copied on every evaluation step; a text is the
// largest alternative.
static_assert(sizeof(Value) <= sizeof(std::string) + 16);

// Byte equality of two texts, inlined for the short names and keys that
// templates compare all the time (a library call costs more than the
// comparison of a few bytes).
[[gnu::always_inline]] inline bool same_text(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  const char* x = a.data();
  const char* y = b.data();
  if (n >= 8 && n <= 16) {
    uint64_t x0, y0, x1, y1;
    std::memcpy(&x0, x, 8);
    std::memcpy(&y0, y, 8);
    std::memcpy(&x1, x + n - 8, 8);
    std::memcpy(&y1, y + n - 8, 8);
    return x0 == y0 && x1 == y1;
  }
  if (n >= 4 && n < 8) {
    uint32_t x0, y0, x1, y1;
    std::memcpy(&x0, x, 4);
    std::memcpy(&y0, y, 4);
    std::memcpy(&x1, x + n - 4, 4);
    std::memcpy(&y1, y + n - 4, 4);
    return x0 == y0 && x1 == y1;
  }
  if (n < 4) {
    for (size_t i = 0; i < n; ++i) {
      if (x[i] != y[i]) return false;
    }
    return true;
  }
  return std::memcmp(x, y, n) == 0;
}

// markupsafe's escape of plain text: & < > " ' as entities.
std::string html_escape(std::string_view s);
// The text of `v` as Markup would take it in: markup as it is, plain text
// escaped, other values by str() and escaped.
std::string escape_for_markup(const Value& v);

// A list, tuple or one of Python's other iterables: a one-shot iterator
// result (map, select, reverse, ...), a range, or a view of a dict's keys,
// values or items (a snapshot here). Each kind prints, compares and
// serialises as Python's does: generators have no length, views and
// generators take no subscript, only lists and tuples convert to JSON.
struct List {
  enum class Kind { kList, kTuple, kGenerator, kRange, kDictKeys, kDictValues, kDictItems };
  std::vector<Value> items;
  Kind kind = Kind::kList;
  // range(start, stop, step) as written, for printing (kind kRange).
  int64_t range_start = 0;
  int64_t range_stop = 0;
  int64_t range_step = 1;
  // A tuple that groupby made: its items also read as .grouper and .list.
  bool group_tuple = false;
  // Set while printing or serialising is inside this list (see Walking in
  // value.cc): meeting it again there means it holds itself. A list belongs
  // to the render that made it, so only that render's thread touches it.
  mutable bool walking = false;
  // Bytes of the render's budget held while the list lives and given back
  // when it goes: the list itself and the room of its items (lists come and
  // go in loops).
  uint64_t held_bytes = 0;
  // Makes room for `n` more items, charged before it is allocated: a list
  // holds its capacity, which grows by doubling as a vector's does (so it
  // never holds more than twice what its items need). Every item added
  // goes through it first.
  void hold_items(uint64_t n) {
    if (n > items.capacity() - items.size()) [[unlikely]] grow_items(n);
  }
  void grow_items(uint64_t n);
  // Subscript and slice work (list, tuple, range).
  bool indexable() const { return kind == Kind::kList || kind == Kind::kTuple || kind == Kind::kRange; }
  bool is_view() const {
    return kind == Kind::kDictKeys || kind == Kind::kDictValues || kind == Kind::kDictItems;
  }
  // Python refuses it as a dict key or set member.
  bool unhashable() const { return kind == Kind::kList || is_view(); }

  List() = default;
  explicit List(std::vector<Value> v, Kind k = Kind::kList) : items(std::move(v)), kind(k) {}
  // Releases nested containers iteratively (no recursion on deep nesting).
  ~List();
  // Copies hold no budget and are in no walk of their own.
  List(const List& o)
      : items(o.items), kind(o.kind), range_start(o.range_start), range_stop(o.range_stop),
        range_step(o.range_step), group_tuple(o.group_tuple) {}
  List& operator=(const List& o) {
    items = o.items;
    kind = o.kind;
    range_start = o.range_start;
    range_stop = o.range_stop;
    range_step = o.range_step;
    group_tuple = o.group_tuple;
    return *this;
  }
};

// An insertion-ordered dict. Keys compare as Python keys (1 == 1.0 == True).
// Small dicts are searched in place; from kIndexFrom entries on, a hash
// index of the keys makes lookups constant time, so building or serialising
// a dict of n keys costs O(n). The index finds keys through the process's
// keyed hash (core/keyed_hash.h): no set of keys a template, a request or a
// model file chooses falls into one run of the index, whatever its hash
// would be without the key. Building, growing and probing the index take a
// step per key or slot they pass, inside the walk; the index and the
// entries' room are held against the render's byte budget while the dict
// lives (as List::held_bytes). Hashes only find keys: every walk of a dict
// is in insertion order, so no output depends on the process's key.
//
// `items` may be read freely and appended to with keys not yet present,
// after hold_entries (or reserve) made room for them, so that the room is
// charged (the index catches up); every other change goes through set,
// erase or clear.
struct Dict {
  std::vector<std::pair<Value, Value>> items;
  // As List::walking.
  mutable bool walking = false;
  // As List::held_bytes.
  uint64_t held_bytes = 0;

  Dict() = default;
  ~Dict();  // like ~List, iterative; gives back what it holds
  Dict(const Dict&) = delete;
  Dict& operator=(const Dict&) = delete;

  Value* find(const Value& key);
  Value* find(std::string_view key);
  void set(Value key, Value value);
  bool erase(const Value& key);
  void clear();
  // Room for `n` entries in all (index included from kIndexFrom on),
  // charged before it is allocated.
  void reserve(size_t n);
  // Room for `n` more entries, charged before it is allocated (as
  // List::hold_items); the index is made when a lookup needs it.
  void hold_entries(uint64_t n) {
    if (n > items.capacity() - items.size()) [[unlikely]] grow_entries(n);
  }
  void grow_entries(uint64_t n);
  // Makes this a copy of `other`'s entries (not of its walk or its index),
  // its room charged first.
  void assign(const Dict& other);

  static constexpr size_t kIndexFrom = 8;

 private:
  // Open-addressing table over items[0, indexed_): each slot holds a
  // position + 1 (0 = free) and the low 32 bits of its key's hash, which
  // place it (capacities stay below 2^32, as positions do); at most half
  // full.
  struct Slot {
    uint32_t position_plus_one = 0;
    uint32_t hash = 0;
  };

  // Position of `key` in items, or npos.
  size_t position(const Value& key, std::string_view text_key, bool is_text);
  // The same in the index, for a key of hash `h`. REQUIRES: caught up.
  size_t probe(const Value& key, std::string_view text_key, bool is_text, uint64_t h) const;
  void catch_up();
  // Makes the index at least twice `entries` (a power of two), keeping
  // what it holds without hashing a key again.
  void grow_index(size_t entries);

  // Enters position `position` of hash `hash` into `index`.
  static void index_insert(std::vector<Slot>& index, uint64_t hash, size_t position);

  std::vector<Slot> index_;
  size_t indexed_ = 0;
};

// The hash of a dict key under the process's key (core/keyed_hash.h):
// equal keys (1, 1.0 and True; a big integer and the float of its value;
// tuples of equal items) hash alike. Takes the steps of the bytes and items
// it reads.
uint64_t hash_key(const Value& key);

// What the allocator takes beside an object that make_shared allocates in
// one block with it: the control block's counts and the heap's header and
// rounding.
inline constexpr uint64_t kSharedBlockBytes = 32;

// The list holds itself and its items' room against the render's byte
// budget while it lives.
inline ListPtr make_list(std::vector<Value> v = {}, List::Kind k = List::Kind::kList) {
  constexpr uint64_t kOwn = sizeof(List) + kSharedBlockBytes;
  const uint64_t held = kOwn + v.capacity() * sizeof(Value);
  RenderBudget::bytes(held);  // (a vector's bytes never pass 2^64)
  auto l = std::make_shared<List>(std::move(v), k);
  l->held_bytes = held;
  return l;
}
// The same for a dict, empty.
inline DictPtr make_dict() {
  constexpr uint64_t kOwn = sizeof(Dict) + kSharedBlockBytes;
  RenderBudget::bytes(kOwn);
  auto d = std::make_shared<Dict>();
  d->held_bytes = kOwn;
  return d;
}

// Positional and keyword arguments of a call.
struct CallArgs {
  std::vector<Value> positional;
  std::vector<std::pair<std::string, Value>> keyword;

  CallArgs() = default;
  // Copies hold no budget of their own.
  CallArgs(const CallArgs& o) : positional(o.positional), keyword(o.keyword) {}
  CallArgs& operator=(const CallArgs&) = delete;
  ~CallArgs() {
    if (held_bytes_ != 0) RenderBudget::give_back(held_bytes_);
  }
  // Charges `n` bytes that these arguments hold until they are gone (the
  // items a spread adds: see add_spread).
  void hold(uint64_t n) {
    RenderBudget::bytes(n);
    held_bytes_ += n;
  }

  // The argument at `index` or named `name`; nullopt when not given.
  // Throws TypeError when given both ways.
  std::optional<Value> get(size_t index, std::string_view name) const;
  // Throws TypeError "<func>() takes ..." when more than `max_positional`
  // positional arguments or a keyword outside `names` was passed.
  void check(std::string_view func, size_t max_positional,
             std::initializer_list<std::string_view> names) const {
    if (positional.size() > max_positional || !keyword.empty()) check_each(func, max_positional, names);
  }

 private:
  void check_each(std::string_view func, size_t max_positional,
                  std::initializer_list<std::string_view> names) const;

  uint64_t held_bytes_ = 0;
};

// Objects other than plain data: namespaces, macros, loops, functions.
// A render makes them through make_object, which charges them.
class Object {
 public:
  // Gives back what make_object charged.
  virtual ~Object();
  // Python type name used in messages ("Namespace", "Macro", ...).
  virtual std::string type_name() const = 0;
  // The attribute `name`, or nullopt when the object has none.
  virtual std::optional<Value> get_attr(std::string_view name);
  // Assigns an attribute; false when the object does not allow it.
  virtual bool set_attr(std::string_view name, Value value);
  virtual bool callable() const { return false; }
  virtual Value call(Evaluator& ev, CallArgs& args);
  virtual std::string repr() const;
  // Namespace attributes or nullptr (for tojson/printing).
  virtual const Dict* attributes() const { return nullptr; }
  // Moves the values it holds into `out`: called when nothing else holds
  // the object, before it is freed, so that freeing chains of objects,
  // lists and dicts never recurses (see List::~List). Objects that hold
  // values override it, and free them in their destructor with
  // release_own_values().
  virtual void give_up_values(std::vector<Value>& out);

 protected:
  void release_own_values();

 private:
  template <class T, class... Args>
  friend std::shared_ptr<T> make_object(Args&&... args);
  uint64_t held_bytes_ = 0;
};

// A new object of type T (an Object), held against the render's byte budget
// while it lives: charged before it is allocated.
template <class T, class... Args>
std::shared_ptr<T> make_object(Args&&... args) {
  constexpr uint64_t kBytes = sizeof(T) + kSharedBlockBytes;
  RenderBudget::bytes(kBytes);
  auto object = std::make_shared<T>(std::forward<Args>(args)...);
  static_cast<Object&>(*object).held_bytes_ = kBytes;
  return object;
}

// Frees what `values` hold (making them None) without recursion, however
// deep it nests.
void release_values(std::vector<Value>& values);

// Notes that `value` was stored into `owner` after `owner` was made (append,
// insert, extend, update, setdefault, a namespace attribute, loop.changed).
// Values that hold others may then form reference cycles (`l.append(l)`):
// the render's ViewScope empties every such owner still alive when it ends,
// so that nothing a render made outlives it. Outside a render: nothing.
void note_stored(const ListPtr& owner, const Value& value);
void note_stored(const DictPtr& owner, const Value& value);
void note_stored(const ObjectPtr& owner, const Value& value);
void note_stored(const std::shared_ptr<Value>& owner, const Value& value);

// Python's ==, with 1 == 1.0 == True and deep list/dict comparison.
bool values_equal(const Value& a, const Value& b);
// Python's <, for numbers, texts and lists; TypeError otherwise.
bool values_less(const Value& a, const Value& b);

// Scope of the views of one render on this thread: it owns the Lists and
// Dicts made of viewed nodes, so that every view of a node shares one, as
// Python shares one list. Views must not outlive the scope. When it ends it
// also breaks the reference cycles the render's values made (see
// note_stored).
class ViewScope {
 public:
  ViewScope();
  ~ViewScope();
  ViewScope(const ViewScope&) = delete;
  ViewScope& operator=(const ViewScope&) = delete;

  // True while no view of this scope became a List or Dict: the viewed JSON
  // then still is exactly what the template sees. Checked on every read of a
  // view, hence inline.
  static bool pristine() { return !changed_; }

  struct State;

 private:
  friend const Value& materialize_view(const Json* node);

  State* previous_;
  bool previous_changed_;
  std::unique_ptr<State> state_;
  // Whether the innermost scope on this thread made a List or Dict of a
  // view. Initial-exec: the library is linked, not loaded later.
  static thread_local bool changed_ __attribute__((tls_model("initial-exec")));
};

// Conversions at the engine's edges. to_json throws TypeError for values JSON
// cannot hold ("Object of type generator is not JSON serializable"). Both
// hold a level of the render's depth per list or dict they convert (a JSON
// value may nest as deep as its caller built it), and throw
// TemplateRuntimeError "maximum recursion depth exceeded" past it (depth.h).
Value from_json(const Json& j);
Json to_json(const Value& v);

inline Value Value::view(const Json& j) {
  if (j.is_string() || j.is_array() || j.is_object()) return Value(JsonRef{&j});
  return from_json(j);
}

// A Python-style error message helper: "'<type>' object ...".
std::string quoted_type(const Value& v);

}  // namespace tavllm::jinja
