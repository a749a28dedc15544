#include "promptcraft/jinja/value.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <unordered_map>

#include "core/errors.h"
#include "core/keyed_hash.h"
#include "core/text.h"
#include "promptcraft/jinja/big_integer.h"
#include "promptcraft/jinja/depth.h"
#include "promptcraft/jinja/errors.h"

namespace tavllm::jinja {

Object::~Object() {
  if (held_bytes_ != 0) RenderBudget::give_back(held_bytes_);
}

// ---- undefined values ----

UndefinedInfo::UndefinedInfo(std::string h, std::string o, std::string a)
    : hint(std::move(h)), owner(std::move(o)), attr(std::move(a)) {}

UndefinedInfo::~UndefinedInfo() {
  if (held_bytes != 0) RenderBudget::give_back(held_bytes);
}

namespace {

// The bytes a composed undefined value holds: its block and its texts'
// buffers (short texts live inside their string).
uint64_t undefined_bytes(const std::string& hint, const std::string& owner, const std::string& attr) {
  uint64_t n = sizeof(UndefinedInfo) + kSharedBlockBytes;
  const size_t inline_capacity = std::string().capacity();
  for (const std::string* s : {&hint, &owner, &attr}) {
    if (s->capacity() > inline_capacity) n += s->capacity() + 1;
  }
  return n;
}

}  // namespace

Value Value::composed_undefined(std::string hint, std::string owner, std::string attr) {
  const uint64_t bytes = undefined_bytes(hint, owner, attr);
  RenderBudget::bytes(bytes);
  auto info = std::make_shared<UndefinedInfo>(std::move(hint), std::move(owner), std::move(attr));
  info->held_bytes = bytes;
  Value v;
  v.v_ = UndefinedValue{.info = std::move(info), .text = nullptr, .size = 0, .form = UndefinedValue::Form::kComposed};
  return v;
}

Value Value::undefined(std::string hint) { return composed_undefined(std::move(hint), {}, {}); }

Value Value::undefined(UndefinedValue::Form form, std::string_view text) {
  Value v;
  // (Texts of 4 GiB or more are named by their first 4 GiB.)
  v.v_ = UndefinedValue{.info = nullptr,
                        .text = text.data(),
                        .size = static_cast<uint32_t>(std::min<size_t>(text.size(), UINT32_MAX)),
                        .form = form};
  return v;
}

Value Value::missing_attribute(std::string owner, std::string_view attr) {
  return composed_undefined({}, std::move(owner), text::cut_marked(attr, kNamedTextLimit));
}

std::string Value::undefined_hint() const {
  const UndefinedValue& u = std::get<UndefinedValue>(v_);
  const std::string_view text(u.text, u.size);
  switch (u.form) {
    case UndefinedValue::Form::kName: return "'" + std::string(text) + "' is undefined";
    case UndefinedValue::Form::kParameter: return "parameter '" + std::string(text) + "' was not provided";
    case UndefinedValue::Form::kFixed: return std::string(text);
    case UndefinedValue::Form::kComposed: break;
  }
  if (u.info->owner.empty()) return u.info->hint;
  return "'" + u.info->owner + "' has no attribute '" + u.info->attr + "'";
}

// Releases nested lists, dicts and objects without recursion: those a value
// owns alone are emptied one by one from a work list, so that freeing a
// value nested a million deep (a list, a namespace or a loop wrapped in a
// new one per loop step) takes no stack.
namespace {

// Whether freeing `v` may free a list, dict or object holding values.
bool may_hold_values(const Value& v) { return v.owns_list() || v.owns_dict() || v.is_object(); }

// Whether the list or dict `v` holds no value that may hold others: freeing
// it then goes no deeper (the tuples of a dict's items, say), so it is
// freed in place. Reads at most what freeing it reads.
bool holds_only_leaves(const Value& v) {
  if (v.owns_list()) {
    for (const auto& item : v.as_list()->items) {
      if (may_hold_values(item)) return false;
    }
    return true;
  }
  if (v.owns_dict()) {
    for (const auto& [k, x] : v.as_dict()->items) {
      if (may_hold_values(k) || may_hold_values(x)) return false;
    }
    return true;
  }
  return false;
}

// Moves `v` to `work` when nothing else holds what it holds (unless it holds
// only leaves); makes it None.
void take_value(Value& v, std::vector<Value>& work) {
  const bool alone = v.owns_list()   ? v.as_list().use_count() == 1
                     : v.owns_dict() ? v.as_dict().use_count() == 1
                                     : v.is_object() && v.as_object().use_count() == 1;
  if (alone && !holds_only_leaves(v)) {
    work.push_back(std::move(v));
  }
  v.reset();
}

void release_iteratively(std::vector<Value> work) {
  std::vector<Value> held;
  while (!work.empty()) {
    // Emptied before it is freed: its destructor then finds nothing to free.
    Value v = std::move(work.back());
    work.pop_back();
    if (v.owns_list()) {
      for (auto& item : v.as_list()->items) take_value(item, work);
      v.as_list()->items.clear();
    } else if (v.owns_dict()) {
      for (auto& [k, x] : v.as_dict()->items) {
        take_value(k, work);
        take_value(x, work);
      }
      v.as_dict()->clear();
    } else {
      v.as_object()->give_up_values(held);
      for (auto& x : held) take_value(x, work);
      held.clear();
    }
  }
}

}  // namespace

// One pass from the back: each item is destroyed right after the containers
// it alone owns were set aside (a large container is read once, not twice).
List::~List() {
  if (held_bytes != 0) RenderBudget::give_back(held_bytes);
  std::vector<Value> work;
  while (!items.empty()) {
    Value& v = items.back();
    if (may_hold_values(v)) take_value(v, work);
    items.pop_back();
  }
  if (!work.empty()) release_iteratively(std::move(work));
}

Dict::~Dict() {
  if (held_bytes != 0) RenderBudget::give_back(held_bytes);
  std::vector<Value> work;
  while (!items.empty()) {
    Value& v = items.back().second;
    if (may_hold_values(v)) take_value(v, work);
    items.pop_back();
  }
  if (!work.empty()) release_iteratively(std::move(work));
}

void release_values(std::vector<Value>& values) {
  std::vector<Value> work;
  for (auto& v : values) {
    if (may_hold_values(v)) take_value(v, work);
  }
  values.clear();
  if (!work.empty()) release_iteratively(std::move(work));
}

void Object::give_up_values(std::vector<Value>&) {}

void Object::release_own_values() {
  std::vector<Value> values;
  give_up_values(values);
  release_values(values);
}
std::optional<Value> Object::get_attr(std::string_view) { return std::nullopt; }
bool Object::set_attr(std::string_view, Value) { return false; }
Value Object::call(Evaluator&, CallArgs&) {
  throw TypeError("'" + type_name() + "' object is not callable");
}
std::string Object::repr() const { return "<" + type_name() + " object>"; }

double Value::to_double() const {
  if (is_float()) return as_float();
  if (is_big_int()) {
    const double d = json_number_as_double(as_big_int());
    if (std::isinf(d)) throw OverflowError("int too large to convert to float");
    return d;
  }
  return static_cast<double>(int_like());
}

bool Value::truthy() const {
  if (is_view() && !json_node()->is_string() && !ViewScope::pristine()) {
    // The node may have become a List or Dict that the template changed.
    return is_list() ? !as_list()->items.empty() : !as_dict()->items.empty();
  }
  struct V {
    bool operator()(const NoneValue&) const { return false; }
    bool operator()(const UndefinedValue&) const { return false; }
    bool operator()(bool b) const { return b; }
    bool operator()(int64_t i) const { return i != 0; }
    bool operator()(double d) const { return d != 0.0; }
    bool operator()(const std::string& s) const { return !s.empty(); }
    bool operator()(const ListPtr& l) const {
      return l->kind == List::Kind::kGenerator || !l->items.empty();
    }
    bool operator()(const DictPtr& d) const { return !d->items.empty(); }
    bool operator()(const ObjectPtr&) const { return true; }
    bool operator()(const JsonRef& r) const {
      return r.node->is_string() ? !r.node->get_ref<const std::string&>().empty() : !r.node->empty();
    }
    bool operator()(const BigInteger&) const { return true; }  // never zero
  };
  return std::visit(V{}, v_);
}

namespace {

// A list or dict that printing or serialising enters, marked while the walk
// is inside it. Values nest as deep as a template makes them (a namespace
// attribute wrapped in a new list per loop step), so each holds a level of
// the render's depth (see depth.h); meeting a marked one again means the
// value contains itself (`l.append(l)`), which Python prints as [...] and
// json.dumps refuses. The mark is a flag on the container, so the check
// costs the same at any depth. No list or dict is shared between threads: a
// render makes its own (compiled templates hold only scalars and texts, and
// the shapes of dict literals, which are copied at each evaluation and never
// walked), and values are not thread-safe anyway (value.h), so only the
// walking thread reads or writes the mark.
class Walking {
 public:
  explicit Walking(bool& mark) : mark_(mark), again_(mark) { mark_ = true; }
  ~Walking() {
    if (!again_) mark_ = false;
  }
  Walking(const Walking&) = delete;
  Walking& operator=(const Walking&) = delete;
  bool again() const { return again_; }

 private:
  // Held first: a walk refused for its depth marks nothing.
  const RenderDepth level_;
  bool& mark_;
  const bool again_;
};

void append_repr(std::string& out, const Value& v);

void append_items(std::string& out, const std::vector<Value>& items) {
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    append_repr(out, items[i]);
  }
}

void append_list(std::string& out, const List& l) {
  const Walking walking(l.walking);
  if (walking.again()) {
    out += l.kind == List::Kind::kTuple ? "(...)" : "[...]";
    return;
  }
  switch (l.kind) {
    case List::Kind::kGenerator:
      out += "<generator object>";
      return;
    case List::Kind::kRange:
      out += "range(" + std::to_string(l.range_start) + ", " + std::to_string(l.range_stop);
      if (l.range_step != 1) out += ", " + std::to_string(l.range_step);
      out += ')';
      return;
    case List::Kind::kDictKeys:
    case List::Kind::kDictValues:
    case List::Kind::kDictItems:
      out += l.kind == List::Kind::kDictKeys ? "dict_keys([" : l.kind == List::Kind::kDictValues ? "dict_values([" : "dict_items([";
      append_items(out, l.items);
      out += "])";
      return;
    default:
      break;
  }
  const bool tuple = l.kind == List::Kind::kTuple;
  out += tuple ? '(' : '[';
  append_items(out, l.items);
  if (tuple && l.items.size() == 1) out += ',';
  out += tuple ? ')' : ']';
}

void append_dict(std::string& out, const Dict& d) {
  const Walking walking(d.walking);
  if (walking.again()) {
    out += "{...}";
    return;
  }
  out += '{';
  bool first = true;
  for (const auto& [k, v] : d.items) {
    if (!first) out += ", ";
    first = false;
    append_repr(out, k);
    out += ": ";
    append_repr(out, v);
  }
  out += '}';
}

void append_repr(std::string& out, const Value& v) {
  // Shared lists print once per reference: a few steps can make a value
  // whose text is exponentially long.
  RenderBudget::step();
  if (v.is_view() && !v.is_string() && ViewScope::pristine()) {
    // Printing reads the node without making the render's List or Dict.
    append_repr(out, from_json(*v.json_node()));
    return;
  }
  if (v.is_string()) {
    const std::string text = repr_form(Json(v.as_string()));
    RenderBudget::bytes(text.size());
    out += text;
  } else if (v.is_list()) {
    append_list(out, *v.as_list());
  } else if (v.is_dict()) {
    append_dict(out, *v.as_dict());
  } else if (v.is_undefined()) {
    out += "Undefined";
  } else {
    out += v.str();
  }
}

}  // namespace

std::string Value::str() const {
  struct V {
    std::string operator()(const NoneValue&) const { return "None"; }
    std::string operator()(const UndefinedValue&) const { return ""; }
    std::string operator()(bool b) const { return b ? "True" : "False"; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return format_float(d); }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const ListPtr& l) const {
      std::string out;
      append_list(out, *l);
      return out;
    }
    std::string operator()(const DictPtr& d) const {
      std::string out;
      append_dict(out, *d);
      return out;
    }
    std::string operator()(const ObjectPtr& o) const { return o->repr(); }
    std::string operator()(const JsonRef& r) const {
      if (r.node->is_string()) return r.node->get_ref<const std::string&>();
      std::string out;
      append_repr(out, Value::view(*r.node));
      return out;
    }
    std::string operator()(const BigInteger& b) const { return text_form(*b.number); }
  };
  return std::visit(V{}, v_);
}

std::string Value::repr() const {
  std::string out;
  append_repr(out, *this);
  return out;
}

std::string Value::type_name() const {
  struct V {
    std::string operator()(const NoneValue&) const { return "NoneType"; }
    std::string operator()(const UndefinedValue&) const { return "Undefined"; }
    std::string operator()(bool) const { return "bool"; }
    std::string operator()(int64_t) const { return "int"; }
    std::string operator()(double) const { return "float"; }
    std::string operator()(const std::string&) const { return "str"; }
    std::string operator()(const ListPtr& l) const {
      switch (l->kind) {
        case List::Kind::kTuple: return "tuple";
        case List::Kind::kGenerator: return "generator";
        case List::Kind::kRange: return "range";
        case List::Kind::kDictKeys: return "dict_keys";
        case List::Kind::kDictValues: return "dict_values";
        case List::Kind::kDictItems: return "dict_items";
        default: return "list";
      }
    }
    std::string operator()(const DictPtr&) const { return "dict"; }
    std::string operator()(const ObjectPtr& o) const { return o->type_name(); }
    std::string operator()(const JsonRef& r) const {
      return r.node->is_string() ? "str" : r.node->is_array() ? "list" : "dict";
    }
    std::string operator()(const BigInteger&) const { return "int"; }
  };
  return std::visit(V{}, v_);
}

std::string quoted_type(const Value& v) { return "'" + v.type_name() + "'"; }

void Value::copy_storage(const Storage& o) {
  if (const auto* s = std::get_if<std::string>(&o)) RenderBudget::bytes(s->size());
  new (&v_) Storage(o);
}

void Value::assign_storage(const Storage& o) {
  if (const auto* s = std::get_if<std::string>(&o)) RenderBudget::bytes(s->size());
  v_ = o;
}

std::string html_escape(std::string_view s) {
  // A byte may become five: what the text becomes must fit the render's
  // byte budget before it is built (counted when five times might not).
  if (!RenderBudget::fits(s.size(), 5)) {
    uint64_t size = s.size();
    for (char c : s) size += c == '&' || c == '"' || c == '\'' ? 4 : c == '<' || c == '>' ? 3 : 0;
    RenderBudget::require(1, size);
  }
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string escape_for_markup(const Value& v) {
  if (v.is_markup()) return v.as_string();
  return html_escape(v.str());
}

const Value& Value::require_defined() const {
  if (is_undefined()) throw UndefinedError(undefined_hint());
  return *this;
}

// ---- lists and dicts ----

namespace {

// The capacity a vector of `size` items and capacity `capacity` grows to
// for `n` more: the same doubling as push_back's, or exactly what is asked
// when that is more. nullopt when it needs no growth.
std::optional<uint64_t> grown_capacity(uint64_t size, uint64_t capacity, uint64_t n) {
  if (n <= capacity - size) return std::nullopt;
  // (A count past half the address space is past any budget: bytes()
  // refuses it before anything is allocated.)
  const uint64_t needed = n > UINT64_MAX / 2 - size ? UINT64_MAX / 2 : size + n;
  return std::max(needed, 2 * capacity);
}

}  // namespace

void List::grow_items(uint64_t n) {
  const auto capacity = grown_capacity(items.size(), items.capacity(), n);
  if (!capacity) return;
  const uint64_t more = *capacity - items.capacity();
  RenderBudget::bytes(more, sizeof(Value));
  held_bytes += more * sizeof(Value);
  items.reserve(static_cast<size_t>(*capacity));
}

namespace {

// Hashes look at most this deep into nested tuples: equal keys still hash
// alike, and a template's deeply nested key cannot exhaust the stack.
constexpr int kHashDepth = 8;

// Digests of what has no bytes of its own to hash, kept apart from small
// integers' (any fixed words would do: they only start the keyed hash).
constexpr uint64_t kNoneWord = 0x6e6f6e65;          // "none"
constexpr uint64_t kTupleWord = 0x7475706c65;       // "tuple"
constexpr uint64_t kDeepTupleWord = 0x64656570;     // "deep"

uint64_t hash_at(const Value& key, int depth);

// A float's digest: that of the integer it equals, else of its bits.
uint64_t hash_double(double d) {
  if (d == std::trunc(d) && std::fabs(d) < 9223372036854775808.0) {
    return keyed_hash_u64(static_cast<uint64_t>(static_cast<int64_t>(d)));
  }
  uint64_t bits = 0;
  std::memcpy(&bits, &d, sizeof bits);
  return keyed_hash_u64(bits);
}

// A text's digest, with the steps of reading it.
uint64_t hash_text(std::string_view text) {
  RenderBudget::scan(text.size());
  return keyed_hash(text);
}

uint64_t hash_at(const Value& key, int depth) {
  if (key.is_string()) return hash_text(key.as_string());
  if (key.is_int() || key.is_bool()) return keyed_hash_u64(static_cast<uint64_t>(key.int_like()));
  if (key.is_float()) return hash_double(key.as_float());
  if (key.is_big_int()) {
    // Equal to a float only when that float holds exactly its value (such
    // floats are beyond the int64_t range): hashed as that float then.
    const double d = json_number_as_double(key.as_big_int());
    if (std::isfinite(d) && compare_json_numbers(key.as_big_int(), Json(d)) == 0) return hash_double(d);
    return hash_text(key.str());
  }
  if (key.is_list()) {
    if (depth >= kHashDepth) return keyed_hash_u64(kDeepTupleWord);
    const auto& items = key.as_list()->items;
    KeyedHasher h;
    h.update_u64(kTupleWord).update_u64(items.size());
    for (const auto& item : items) {
      RenderBudget::step();
      h.update_u64(hash_at(item, depth + 1));
    }
    return h.digest();
  }
  if (key.is_object()) return keyed_hash_u64(reinterpret_cast<uintptr_t>(key.as_object().get()));
  return keyed_hash_u64(kNoneWord);
}

}  // namespace

uint64_t hash_key(const Value& key) { return hash_at(key, 0); }

void Dict::index_insert(std::vector<Slot>& index, uint64_t hash, size_t position) {
  const size_t mask = index.size() - 1;
  size_t i = hash & mask;
  while (index[i].position_plus_one != 0) {
    // A run of taken slots is walked a step a slot.
    RenderBudget::step();
    i = (i + 1) & mask;
  }
  index[i] = Slot{static_cast<uint32_t>(position + 1), static_cast<uint32_t>(hash)};
}

void Dict::grow_index(size_t entries) {
  size_t capacity = 16;
  while (capacity < 2 * entries) capacity *= 2;
  if (capacity <= index_.size()) return;
  // The new table is charged before it is allocated and filled aside: a
  // budget that ends the walk leaves the index as it was.
  RenderBudget::bytes(capacity, sizeof(Slot));
  held_bytes += capacity * sizeof(Slot);
  std::vector<Slot> grown(capacity);
  for (const Slot& slot : index_) {
    if (slot.position_plus_one == 0) continue;
    RenderBudget::step();
    index_insert(grown, slot.hash, slot.position_plus_one - 1);
  }
  const uint64_t freed = index_.capacity() * sizeof(Slot);
  grown.swap(index_);
  held_bytes -= freed;
  RenderBudget::give_back(freed);
}

void Dict::grow_entries(uint64_t n) {
  const auto capacity = grown_capacity(items.size(), items.capacity(), n);
  if (!capacity) return;
  const uint64_t more = *capacity - items.capacity();
  RenderBudget::bytes(more, sizeof(items[0]));
  held_bytes += more * sizeof(items[0]);
  items.reserve(static_cast<size_t>(*capacity));
}

void Dict::reserve(size_t n) {
  if (n > items.size()) hold_entries(n - items.size());
  if (n >= kIndexFrom) grow_index(n);
}

void Dict::assign(const Dict& other) {
  clear();
  RenderBudget::steps(other.items.size());
  reserve(other.items.size());
  items.assign(other.items.begin(), other.items.end());
}

void Dict::catch_up() {
  if (indexed_ > items.size()) {
    // Shrunk behind our back: index anew.
    index_.clear();
    indexed_ = 0;
  }
  if (items.size() < kIndexFrom) return;
  if (index_.size() < 2 * items.size()) grow_index(items.size());
  // A key at a time, each with its steps: a budget that ends the walk
  // leaves the keys before it indexed.
  for (; indexed_ < items.size(); ++indexed_) {
    RenderBudget::step();
    index_insert(index_, hash_key(items[indexed_].first), indexed_);
  }
}

size_t Dict::probe(const Value& key, std::string_view text_key, bool is_text, uint64_t h) const {
  const size_t mask = index_.size() - 1;
  for (size_t i = h & mask; index_[i].position_plus_one != 0; i = (i + 1) & mask) {
    RenderBudget::step();
    if (index_[i].hash != static_cast<uint32_t>(h)) continue;
    const size_t p = index_[i].position_plus_one - 1;
    const Value& k = items[p].first;
    if (is_text ? (k.is_string() && same_text(k.as_string(), text_key)) : values_equal(k, key)) return p;
  }
  return std::string::npos;
}

size_t Dict::position(const Value& key, std::string_view text_key, bool is_text) {
  if (items.size() >= kIndexFrom) {
    catch_up();
    return probe(key, text_key, is_text, is_text ? hash_text(text_key) : hash_key(key));
  }
  for (size_t i = 0; i < items.size(); ++i) {
    const Value& k = items[i].first;
    if (is_text ? (k.is_string() && same_text(k.as_string(), text_key)) : values_equal(k, key)) return i;
  }
  return std::string::npos;
}

Value* Dict::find(std::string_view key) {
  const size_t p = position(Value(), key, true);
  return p == std::string::npos ? nullptr : &items[p].second;
}

Value* Dict::find(const Value& key) {
  if (key.is_string()) return find(std::string_view(key.as_string()));
  const size_t p = position(key, {}, false);
  return p == std::string::npos ? nullptr : &items[p].second;
}

void Dict::set(Value key, Value value) {
  if (items.size() < kIndexFrom) {
    if (Value* slot = find(key)) {
      *slot = std::move(value);
    } else {
      hold_entries(1);
      items.emplace_back(std::move(key), std::move(value));
    }
    return;
  }
  // One hash of the key, for the look-up and for the index entry of a new
  // member.
  catch_up();
  const bool is_text = key.is_string();
  const std::string_view text_key = is_text ? std::string_view(key.as_string()) : std::string_view();
  const uint64_t h = hash_key(key);
  if (const size_t p = probe(key, text_key, is_text, h); p != std::string::npos) {
    items[p].second = std::move(value);
    return;
  }
  hold_entries(1);
  items.emplace_back(std::move(key), std::move(value));
  if (index_.size() >= 2 * items.size()) {
    index_insert(index_, h, items.size() - 1);
    indexed_ = items.size();
  }
}

bool Dict::erase(const Value& key) {
  const size_t p = key.is_string() ? position(Value(), key.as_string(), true) : position(key, {}, false);
  if (p == std::string::npos) return false;
  RenderBudget::steps(items.size() - p);
  items.erase(items.begin() + static_cast<std::ptrdiff_t>(p));
  // Positions after p moved: index anew on the next lookup.
  index_.clear();
  indexed_ = 0;
  return true;
}

void Dict::clear() {
  items.clear();
  index_.clear();
  indexed_ = 0;
}

std::optional<Value> CallArgs::get(size_t index, std::string_view name) const {
  std::optional<Value> found;
  if (index < positional.size()) found = positional[index];
  for (const auto& [k, v] : keyword) {
    if (k == name) {
      if (found) throw TypeError("got multiple values for argument '" + std::string(name) + "'");
      found = v;
    }
  }
  return found;
}

void CallArgs::check_each(std::string_view func, size_t max_positional,
                          std::initializer_list<std::string_view> names) const {
  if (positional.size() > max_positional) {
    throw TypeError(std::string(func) + "() takes at most " + std::to_string(max_positional) +
                    " positional argument(s) (" + std::to_string(positional.size()) + " given)");
  }
  for (const auto& [k, v] : keyword) {
    bool known = false;
    for (auto n : names) known = known || n == k;
    if (!known) {
      throw TypeError(std::string(func) + "() got an unexpected keyword argument '" + k + "'");
    }
  }
}

namespace {

bool equal_at(const Value& a, const Value& b);
bool less_at(const Value& a, const Value& b);

}  // namespace

bool values_equal(const Value& a, const Value& b) { return equal_at(a, b); }

bool values_less(const Value& a, const Value& b) { return less_at(a, b); }

namespace {

bool equal_at(const Value& a, const Value& b) {
  RenderBudget::step();
  if (a.is_number() && b.is_number()) {
    if (a.is_float() && b.is_float()) return a.as_float() == b.as_float();
    if (!a.is_float() && !b.is_float() && !a.is_big_int() && !b.is_big_int()) return a.int_like() == b.int_like();
    return compare_numbers(a, b) == 0;
  }
  if (a.is_string() && b.is_string()) return a.as_string() == b.as_string();
  if (a.is_none() || b.is_none()) return a.is_none() && b.is_none();
  if (a.is_undefined() || b.is_undefined()) return a.is_undefined() && b.is_undefined();
  if (a.is_list() && b.is_list()) {
    const List& x = *a.as_list();
    const List& y = *b.as_list();
    if (&x == &y) return true;
    const RenderDepth level;
    // A list never equals a tuple in Python; generators and value views
    // compare by identity; key and item views as sets.
    if (x.kind != y.kind || x.kind == List::Kind::kGenerator || x.kind == List::Kind::kDictValues) {
      return false;
    }
    if (x.items.size() != y.items.size()) return false;
    if (x.is_view()) {
      for (const auto& item : x.items) {
        bool found = false;
        for (const auto& other : y.items) {
          if (equal_at(item, other)) {
            found = true;
            break;
          }
        }
        if (!found) return false;
      }
      return true;
    }
    for (size_t i = 0; i < x.items.size(); ++i) {
      if (!equal_at(x.items[i], y.items[i])) return false;
    }
    return true;
  }
  if (a.is_dict() && b.is_dict()) {
    Dict& x = *a.as_dict();
    Dict& y = *b.as_dict();
    if (&x == &y) return true;
    const RenderDepth level;
    if (x.items.size() != y.items.size()) return false;
    for (auto& [k, v] : x.items) {
      Value* other = y.find(k);
      if (!other || !equal_at(v, *other)) return false;
    }
    return true;
  }
  if (a.is_object() && b.is_object()) return a.as_object() == b.as_object();
  return false;
}

bool less_at(const Value& a, const Value& b) {
  RenderBudget::step();
  if (a.is_number() && b.is_number()) {
    if (a.is_float() && b.is_float()) return a.as_float() < b.as_float();
    if (!a.is_float() && !b.is_float() && !a.is_big_int() && !b.is_big_int()) return a.int_like() < b.int_like();
    return compare_numbers(a, b) < 0;
  }
  // UTF-8 byte order is code point order.
  if (a.is_string() && b.is_string()) return a.as_string() < b.as_string();
  if (a.is_list() && b.is_list() && a.as_list()->kind == b.as_list()->kind &&
      (a.as_list()->kind == List::Kind::kList || a.as_list()->kind == List::Kind::kTuple)) {
    const auto& x = a.as_list()->items;
    const auto& y = b.as_list()->items;
    const RenderDepth level;
    for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
      if (!equal_at(x[i], y[i])) return less_at(x[i], y[i]);
    }
    return x.size() < y.size();
  }
  a.require_defined();
  b.require_defined();
  throw TypeError("'<' not supported between instances of " + quoted_type(a) + " and " +
                  quoted_type(b));
}

}  // namespace

struct ViewScope::State {
  // Lists and dicts made of viewed nodes, by node (an address, which no
  // input chooses). Node-based, so references into it stay valid as it
  // grows.
  std::unordered_map<const Json*, Value> made;
  // What had values that hold others stored into it after it was made (see
  // note_stored), with the function that empties it.
  using Empty = void (*)(void* owner, std::vector<Value>& out);
  std::vector<std::pair<std::weak_ptr<void>, Empty>> stored_into;
  const void* latest = nullptr;  // the last one noted (noted once in a row)
};

namespace {

// What an entry of ViewScope::State::made takes: its node (key, value and
// link) with the heap's header, and its bucket.
constexpr uint64_t kMadeEntryBytes = sizeof(std::pair<const Json* const, Value>) + 4 * sizeof(void*);

// Initial-exec: the library is linked, not loaded later, and the check sits
// on every read of a view.
thread_local ViewScope::State* tls_views __attribute__((tls_model("initial-exec"))) = nullptr;

[[noreturn, gnu::noinline, gnu::cold]] void used_outside_its_render() {
  throw TemplateRuntimeError("a JSON view was used outside its render");
}

ViewScope::State& views() {
  if (tls_views == nullptr) [[unlikely]] used_outside_its_render();
  return *tls_views;
}

}  // namespace

thread_local bool ViewScope::changed_ = false;

const Value& materialize_view(const Json* node) {
  const auto [it, inserted] = views().made.try_emplace(node);
  if (!inserted) return it->second;
  // The node's List or Dict (its keys copied), and the scope's entry for
  // it, are held for the rest of the render: charged before they are made.
  // A charge that ends the render leaves no entry behind.
  try {
    RenderBudget::bytes(kMadeEntryBytes);
    RenderBudget::steps(node->size());
    if (node->is_array()) {
      auto l = make_list();
      l->hold_items(node->size());
      for (const auto& e : *node) l->items.push_back(Value::view(e));
      it->second = Value(std::move(l));
    } else {
      auto d = make_dict();
      d->hold_entries(node->size());
      for (const auto& [key, value] : node->get_ref<const Json::object_t&>()) {
        RenderBudget::bytes(key.size());
        d->items.emplace_back(key, Value::view(value));
      }
      it->second = Value(std::move(d));
    }
  } catch (...) {
    views().made.erase(it);
    throw;
  }
  ViewScope::changed_ = true;
  return it->second;
}

ViewScope::ViewScope()
    : previous_(tls_views), previous_changed_(changed_), state_(std::make_unique<State>()) {
  tls_views = state_.get();
  changed_ = false;
}

ViewScope::~ViewScope() {
  // Reference cycles of the render's values (`l.append(l)`) are broken by
  // emptying what values were stored into, so that nothing a render made
  // outlives it.
  std::vector<Value> freed;
  for (const auto& [owner, empty] : state_->stored_into) {
    if (const auto alive = owner.lock()) empty(alive.get(), freed);
  }
  release_values(freed);
  // Views into the made containers end with them.
  tls_views = previous_;
  changed_ = previous_changed_;
}

namespace {

template <class T>
void remember(const std::shared_ptr<T>& owner, const Value& value, ViewScope::State::Empty empty) {
  ViewScope::State* state = tls_views;
  if (state == nullptr || !may_hold_values(value) || state->latest == owner.get()) return;
  RenderBudget::bytes(sizeof(state->stored_into[0]));
  state->stored_into.emplace_back(owner, empty);
  state->latest = owner.get();
}

}  // namespace

void note_stored(const ListPtr& owner, const Value& value) {
  remember(owner, value, [](void* p, std::vector<Value>& out) {
    auto& items = static_cast<List*>(p)->items;
    for (auto& v : items) out.push_back(std::move(v));
    items.clear();
  });
}

void note_stored(const DictPtr& owner, const Value& value) {
  remember(owner, value, [](void* p, std::vector<Value>& out) {
    Dict& d = *static_cast<Dict*>(p);
    for (auto& [k, v] : d.items) {
      out.push_back(std::move(k));
      out.push_back(std::move(v));
    }
    d.clear();
  });
}

void note_stored(const ObjectPtr& owner, const Value& value) {
  remember(owner, value, [](void* p, std::vector<Value>& out) { static_cast<Object*>(p)->give_up_values(out); });
}

void note_stored(const std::shared_ptr<Value>& owner, const Value& value) {
  remember(owner, value, [](void* p, std::vector<Value>& out) { out.push_back(std::move(*static_cast<Value*>(p))); });
}

const ListPtr& Value::materialized_list() const {
  if (!is_view() || !json_node()->is_array()) return std::get<ListPtr>(v_);  // throws
  return std::get<ListPtr>(materialize_view(json_node()).v_);
}

const DictPtr& Value::materialized_dict() const {
  if (!is_view() || !json_node()->is_object()) return std::get<DictPtr>(v_);  // throws
  return std::get<DictPtr>(materialize_view(json_node()).v_);
}

void Value::assign_view(const Json& j) {
  markup_ = false;
  switch (j.type()) {
    case Json::value_t::string:
    case Json::value_t::array:
    case Json::value_t::object: v_ = JsonRef{&j}; return;
    default: *this = from_json(j);
  }
}


Value from_json(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return Value();
    case Json::value_t::boolean: return Value(j.get<bool>());
    case Json::value_t::number_integer: return Value(j.get<int64_t>());
    case Json::value_t::number_unsigned: {
      const uint64_t u = j.get<uint64_t>();
      if (u > static_cast<uint64_t>(INT64_MAX)) return Value(BigInteger{std::make_shared<const Json>(j)});
      return Value(static_cast<int64_t>(u));
    }
    case Json::value_t::number_float: return Value(j.get<double>());
    case Json::value_t::string:
      RenderBudget::bytes(j.get_ref<const std::string&>().size());
      return Value(j.get_ref<const std::string&>());
    // The render's variables nest as deep as their caller built them: each
    // list or dict converted holds a level of the render's depth.
    case Json::value_t::array: {
      const RenderDepth level;
      auto l = make_list();
      l->hold_items(j.size());
      for (const auto& e : j) l->items.push_back(from_json(e));
      return Value(l);
    }
    case Json::value_t::object: {
      const RenderDepth level;
      auto d = make_dict();
      d->hold_entries(j.size());
      for (auto it = j.begin(); it != j.end(); ++it) {
        Value value = from_json(it.value());
        RenderBudget::bytes(it.key().size());
        d->items.emplace_back(it.key(), std::move(value));
      }
      return Value(d);
    }
    case Json::value_t::binary:
      if (is_big_integer(j)) return Value(BigInteger{std::make_shared<const Json>(j)});
      return Value();
    default: return Value();
  }
}

namespace {

// json.dumps turns non-text keys into text: True -> "true", None -> "null".
std::string json_key(const Value& k) {
  if (k.is_string()) return k.as_string();
  if (k.is_bool()) return k.as_bool() ? "true" : "false";
  if (k.is_none()) return "null";
  if (k.is_int() || k.is_float() || k.is_big_int()) return k.str();
  throw TypeError("keys must be str, int, float, bool or None, not " + k.type_name());
}

}  // namespace

namespace {

// Bytes of a copy of `j` (its nodes and texts), counted before copying: the
// same node may be reached through many shared references.
void charge_json_copy(const Json& j) {
  uint64_t bytes = 0;
  std::vector<const Json*> stack{&j};
  while (!stack.empty()) {
    const Json* node = stack.back();
    stack.pop_back();
    bytes += sizeof(Json);
    if (node->is_string()) bytes += node->get_ref<const std::string&>().size();
    if (node->is_object()) {
      for (const auto& [k, x] : node->items()) {
        bytes += k.size();
        stack.push_back(&x);
      }
    } else if (node->is_array()) {
      for (const auto& x : *node) stack.push_back(&x);
    }
  }
  RenderBudget::bytes(bytes);
}

// A copy of a variable's node. The variables nest as deep as their caller
// built them and Json's own copy recurses without a bound, so each list or
// dict copied holds a level of the render's depth, as converting it does.
Json copy_node(const Json& j) {
  if (j.is_array()) {
    const RenderDepth level;
    Json out = Json::array();
    auto& items = out.get_ref<Json::array_t&>();
    items.reserve(j.size());
    for (const auto& e : j.get_ref<const Json::array_t&>()) items.push_back(copy_node(e));
    return out;
  }
  if (j.is_object()) {
    const RenderDepth level;
    Json out = Json::object();
    // The keys of a JSON object are unique: appended without a search.
    auto& members =
        static_cast<std::vector<std::pair<const std::string, Json>>&>(out.get_ref<Json::object_t&>());
    members.reserve(j.size());
    for (const auto& [k, e] : j.get_ref<const Json::object_t&>()) members.emplace_back(k, copy_node(e));
    return out;
  }
  return j;  // a scalar or text: nothing nested
}

Json to_json_at(const Value& v) {
  RenderBudget::bytes(sizeof(Json));
  if (v.is_view() && ViewScope::pristine()) {
    charge_json_copy(*v.json_node());
    return copy_node(*v.json_node());
  }
  if (v.is_none()) return Json(nullptr);
  if (v.is_bool()) return Json(v.as_bool());
  if (v.is_int()) return Json(v.as_int());
  if (v.is_float()) return Json(v.as_float());
  if (v.is_big_int()) return v.as_big_int();
  if (v.is_string()) {
    RenderBudget::bytes(v.as_string().size());
    return Json(v.as_string());
  }
  if (v.is_list() && (v.as_list()->kind == List::Kind::kList || v.as_list()->kind == List::Kind::kTuple)) {
    const Walking walking(v.as_list()->walking);
    if (walking.again()) throw ValueError("Circular reference detected");
    Json out = Json::array();
    for (const auto& e : v.as_list()->items) out.push_back(to_json_at(e));
    return out;
  }
  if (v.is_dict()) {
    const Walking walking(v.as_dict()->walking);
    if (walking.again()) throw ValueError("Circular reference detected");
    Json out = Json::object();
    const auto& items = v.as_dict()->items;
    {
      // Text keys of a dict are unique, so members are appended without the
      // ordered map's linear search for an existing key.
      auto& members = static_cast<std::vector<std::pair<const std::string, Json>>&>(
          out.get_ref<Json::object_t&>());
      members.reserve(items.size());
      bool text_keys = true;
      for (const auto& [k, e] : items) {
        if (!k.is_string()) {
          text_keys = false;
          break;
        }
        members.emplace_back(k.as_string(), to_json_at(e));
      }
      if (text_keys) return out;
    }
    // Keys of other kinds may turn into the same text (1 and "1"): the
    // later value wins at the first key's place. Starts over, so values are
    // converted (and fail) in the same order as above.
    out = Json::object();
    for (const auto& [k, e] : items) out[json_key(k)] = to_json_at(e);
    return out;
  }
  throw TypeError("Object of type " + v.type_name() + " is not JSON serializable");
}

}  // namespace

Json to_json(const Value& v) { return to_json_at(v); }

}  // namespace tavllm::jinja
