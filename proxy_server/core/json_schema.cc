#include "core/json_schema.h"

#include <charconv>
#include <cmath>
#include <compare>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/json_members.h"
#include "core/json_schema_meta.h"
#include "core/keyed_hash.h"
#include "core/regex.h"
#include "core/text.h"

// Code built only on a failure path: kept out of the recursive frames.
#define TAVLLM_COLD __attribute__((noinline, cold))

namespace tavllm {

SchemaError::~SchemaError() = default;

namespace {

// Type bits of the "type" keyword.
enum TypeBit : uint8_t {
  kTypeNull = 1u << 0,
  kTypeBoolean = 1u << 1,
  kTypeInteger = 1u << 2,
  kTypeNumber = 1u << 3,
  kTypeString = 1u << 4,
  kTypeArray = 1u << 5,
  kTypeObject = 1u << 6,
};

std::optional<uint8_t> type_bit(std::string_view name) {
  if (name == "null") return kTypeNull;
  if (name == "boolean") return kTypeBoolean;
  if (name == "integer") return kTypeInteger;
  if (name == "number") return kTypeNumber;
  if (name == "string") return kTypeString;
  if (name == "array") return kTypeArray;
  if (name == "object") return kTypeObject;
  return std::nullopt;
}

// Numbers compare as long double: its 64-bit mantissa holds every int64,
// uint64 and double exactly, so mixed comparisons are exact. A big integer
// gives its nearest value here; comparisons that involve one are made by
// compare_json_numbers.
long double number_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_integer: return static_cast<long double>(v.get<int64_t>());
    case Json::value_t::number_unsigned: return static_cast<long double>(v.get<uint64_t>());
    case Json::value_t::number_float: return static_cast<long double>(v.get<double>());
    default: return static_cast<long double>(json_number_as_double(v));
  }
}

bool is_whole_number(const Json& v) {
  if (is_json_integer(v)) return true;  // also unsigned and big
  if (!v.is_number_float()) return false;
  double d = v.get<double>();
  return std::isfinite(d) && std::floor(d) == d;
}

// Value of an integer-valued keyword (minLength, maxItems, ...).
std::optional<uint64_t> non_negative_whole(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (is_big_integer(v)) {
    if (big_integer_digits(v).front() == '-') return std::nullopt;
    return UINT64_MAX;
  }
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    if (i < 0) return std::nullopt;
    return static_cast<uint64_t>(i);
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d) || d < 0 || std::floor(d) != d) return std::nullopt;
    if (d >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<uint64_t>(d);
  }
  return std::nullopt;
}

struct Node;

// Items of a list found by value (json_equal) through json_hash, keyed, so
// that no list of values from outside can be chosen to share a slot: open
// addressing over item indices, at most half full, each slot beside its
// item's hash. Its probes count to keyed_table_steps(). The list must
// outlive the index, unchanged.
class ValueIndex {
 public:
  ValueIndex(const Json& list, size_t items) : list_(list) {
    size_t capacity = 64;
    while (capacity < 2 * items) capacity *= 2;
    mask_ = capacity - 1;
    slots_.assign(capacity, {0, 0});
  }

  // Adds item i of the list unless an equal item is there; whether it was
  // added.
  bool add(size_t i) {
    const size_t h = json_hash(list_[i]);
    uint64_t probes = 0;
    for (size_t at = h & mask_;; at = (at + 1) & mask_) {
      ++probes;
      auto& [slot_hash, index] = slots_[at];
      if (index == 0) {
        slot_hash = h;
        index = i + 1;
        count_keyed_table_steps(probes);
        return true;
      }
      if (slot_hash == h && json_equal(list_[index - 1], list_[i])) {
        count_keyed_table_steps(probes);
        return false;
      }
    }
  }

  // Whether an item added equals `v`.
  bool contains(const Json& v) const {
    const size_t h = json_hash(v);
    uint64_t probes = 0;
    for (size_t at = h & mask_;; at = (at + 1) & mask_) {
      ++probes;
      const auto& [slot_hash, index] = slots_[at];
      if (index == 0 || (slot_hash == h && json_equal(list_[index - 1], v))) {
        count_keyed_table_steps(probes);
        return index != 0;
      }
    }
  }

 private:
  const Json& list_;
  size_t mask_ = 0;
  std::vector<std::pair<size_t, size_t>> slots_;  // (hash, index + 1); index 0: free
};

// Lists up to this size are searched item by item; longer ones through a
// ValueIndex.
constexpr size_t kLinearListLimit = 16;

struct NumberBound {
  long double value = 0;
  const Json* json = nullptr;  // for messages, and exact comparison
  bool big = false;            // a big integer: compared exactly
};

struct Node {
  enum class Kind { kAlways, kNever, kRef, kObject };
  Kind kind = Kind::kObject;
  const Node* target = nullptr;  // kRef: the final non-ref node
  std::string ref;               // kRef: the reference as written

  uint8_t types = 0;  // 0 = no "type" keyword
  const Json* type_json = nullptr;  // for messages, in the schema's own order
  const Json* enum_values = nullptr;
  std::unique_ptr<ValueIndex> enum_index;  // for a long enum
  const Json* const_value = nullptr;

  // Objects.
  std::vector<std::pair<std::string, const Node*>> properties;
  KeyedStringMap<const Node*> property_index;  // names from outside: keyed
  std::vector<std::pair<std::unique_ptr<re::Regex>, const Node*>> pattern_properties;
  const Node* additional_properties = nullptr;
  std::vector<std::string> required;
  std::optional<uint64_t> min_properties, max_properties;
  const Node* property_names = nullptr;
  std::vector<std::pair<std::string, std::vector<std::string>>> dependency_required;
  std::vector<std::pair<std::string, const Node*>> dependency_schemas;

  // Arrays.
  const Node* items = nullptr;           // "items" as one schema
  std::vector<const Node*> items_list;   // "items" as a list
  bool items_is_list = false;
  const Node* additional_items = nullptr;
  const Node* contains = nullptr;
  std::optional<uint64_t> min_items, max_items;
  bool unique_items = false;

  // Strings.
  std::optional<uint64_t> min_length, max_length;
  std::unique_ptr<re::Regex> pattern;
  const Json* pattern_text = nullptr;

  // Numbers.
  std::optional<NumberBound> minimum, maximum, exclusive_minimum, exclusive_maximum;
  const Json* multiple_of = nullptr;

  // Combinators.
  std::vector<const Node*> all_of, any_of, one_of;
  const Node* not_schema = nullptr;
  const Node* if_schema = nullptr;
  const Node* then_schema = nullptr;
  const Node* else_schema = nullptr;
};

std::string short_repr(const Json& v) {
  std::string r = repr_form(v);
  constexpr size_t kMaxCodePoints = 120;
  if (text::length(r) > kMaxCodePoints) {
    r = std::string(text::prefix(r, kMaxCodePoints)) + "...";
  }
  return r;
}

// Decodes a URI fragment's percent escapes ("%25" -> "%").
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Resolves an RFC 6901 pointer inside `doc`; nullptr when it names nothing.
// Members are found through `index`, so that many references into one large
// object cost what they name, not the object's size each.
const Json* resolve_pointer(const Json& doc, std::string_view pointer, json_detail::MemberIndex& index) {
  const Json* cur = &doc;
  if (pointer.empty()) return cur;
  if (pointer.front() != '/') return nullptr;
  size_t pos = 1;
  while (true) {
    size_t end = pointer.find('/', pos);
    std::string_view raw = pointer.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    std::string token;
    token.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '~' && i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
        token.push_back(raw[i + 1] == '0' ? '~' : '/');
        ++i;
      } else {
        token.push_back(raw[i]);
      }
    }
    if (cur->is_object()) {
      cur = index.find(*cur, token);
      if (!cur) return nullptr;
    } else if (cur->is_array()) {
      if (token.empty() || token.size() > 18) return nullptr;
      if (token.size() > 1 && token[0] == '0') return nullptr;
      size_t index = 0;
      for (char c : token) {
        if (c < '0' || c > '9') return nullptr;
        index = index * 10 + static_cast<size_t>(c - '0');
      }
      if (index >= cur->size()) return nullptr;
      cur = &(*cur)[index];
    } else {
      return nullptr;
    }
    if (end == std::string_view::npos) return cur;
    pos = end + 1;
  }
}


}  // namespace

// ---------------------------------------------------------------------------
// Compilation.

namespace {

// One schema document compiled into nodes. Node addresses are stable and the
// document is never changed after compilation, so a finished CompiledDocument
// may be read by any number of threads.
struct CompiledDocument {
  Json doc;
  std::deque<Node> nodes;  // deque: node addresses stay stable while growing
  std::unordered_map<const Json*, Node*> memo;
  bool is_meta = false;
  const Node* root = nullptr;
  // Members found while pointers are resolved: at compile time, and by
  // validate_at, from any thread.
  mutable std::mutex index_mutex;
  mutable json_detail::MemberIndex index;

  const Node* compile_node(const Json& j, int depth);
  void compile_keywords(Node& n, const Json& j, int depth);
  void resolve_refs();
  const Node* node_at(std::string_view pointer) const;
  const Json* resolve(std::string_view pointer) const {
    std::lock_guard<std::mutex> lock(index_mutex);
    return resolve_pointer(doc, pointer, index);
  }
};

const CompiledDocument& meta_impl();

[[noreturn]] void fail_keyword(std::string_view keyword, std::string_view why) {
  throw SchemaError("Invalid schema: \"" + std::string(keyword) + "\" " + std::string(why));
}

std::unique_ptr<re::Regex> compile_pattern(const std::string& pattern) {
  try {
    return std::make_unique<re::Regex>(pattern);
  } catch (const Error& e) {
    throw SchemaError("Invalid schema: pattern " + repr_form(Json(pattern)) +
                      " does not compile: " + e.what());
  }
}

std::optional<NumberBound> number_keyword(const Json& j, const char* keyword) {
  auto it = j.find(keyword);
  if (it == j.end()) return std::nullopt;
  if (!is_json_number(*it)) fail_keyword(keyword, "must be a number");
  return NumberBound{number_value(*it), &*it, is_big_integer(*it)};
}

std::optional<uint64_t> count_keyword(const Json& j, const char* keyword) {
  auto it = j.find(keyword);
  if (it == j.end()) return std::nullopt;
  auto v = non_negative_whole(*it);
  if (!v) fail_keyword(keyword, "must be a non-negative integer");
  return v;
}

}  // namespace

const Node* CompiledDocument::compile_node(const Json& j, int depth) {
  if (depth > kSchemaMaxDepth) {
    throw SchemaError("Invalid schema: nested deeper than " + std::to_string(kSchemaMaxDepth) + " levels");
  }
  if (auto it = memo.find(&j); it != memo.end()) return it->second;
  Node& n = nodes.emplace_back();
  memo.emplace(&j, &n);
  if (j.is_boolean()) {
    n.kind = j.get<bool>() ? Node::Kind::kAlways : Node::Kind::kNever;
    return &n;
  }
  if (!j.is_object()) {
    throw SchemaError("Invalid schema: a schema must be an object or a boolean, got " + short_repr(j));
  }
  if (auto it = j.find("$ref"); it != j.end() && it->is_string()) {
    // Siblings of $ref are ignored; the reference is resolved once the whole
    // tree is compiled, so cycles through it need no special care here.
    n.kind = Node::Kind::kRef;
    n.ref = it->get<std::string>();
    return &n;
  }
  compile_keywords(n, j, depth);
  // Definitions are compiled eagerly so that every subschema position can be
  // addressed by validate_at.
  if (auto it = j.find("definitions"); it != j.end()) {
    if (!it->is_object()) fail_keyword("definitions", "must be an object");
    for (const auto& [key, sub] : it->items()) compile_node(sub, depth + 1);
  }
  return &n;
}

void CompiledDocument::compile_keywords(Node& n, const Json& j, int depth) {
  auto sub = [&](const Json& s) { return compile_node(s, depth + 1); };
  auto schema_list = [&](const char* keyword, std::vector<const Node*>& out) {
    auto it = j.find(keyword);
    if (it == j.end()) return;
    if (!it->is_array() || it->empty()) fail_keyword(keyword, "must be a non-empty list of schemas");
    for (const auto& s : *it) out.push_back(sub(s));
  };
  auto one_schema = [&](const char* keyword) -> const Node* {
    auto it = j.find(keyword);
    return it == j.end() ? nullptr : sub(*it);
  };

  if (auto it = j.find("type"); it != j.end()) {
    n.type_json = &*it;
    auto add = [&](const Json& t) {
      auto bit = t.is_string() ? type_bit(t.get<std::string>()) : std::nullopt;
      if (!bit) fail_keyword("type", "names an unknown type " + short_repr(t));
      n.types |= *bit;
    };
    if (it->is_array()) {
      if (it->empty()) fail_keyword("type", "must not be an empty list");
      for (const auto& t : *it) add(t);
    } else {
      add(*it);
    }
  }
  if (auto it = j.find("enum"); it != j.end()) {
    if (!it->is_array()) fail_keyword("enum", "must be a list");
    n.enum_values = &*it;
    if (it->size() > kLinearListLimit) {
      n.enum_index = std::make_unique<ValueIndex>(*it, it->size());
      for (size_t i = 0; i < it->size(); ++i) n.enum_index->add(i);
    }
  }
  if (auto it = j.find("const"); it != j.end()) n.const_value = &*it;

  if (auto it = j.find("properties"); it != j.end()) {
    if (!it->is_object()) fail_keyword("properties", "must be an object");
    n.property_index.reserve(it->size());
    for (const auto& [key, s] : it->items()) {
      const Node* child = sub(s);
      n.properties.emplace_back(key, child);
      n.property_index.emplace(key, child);
    }
  }
  if (auto it = j.find("patternProperties"); it != j.end()) {
    if (!it->is_object()) fail_keyword("patternProperties", "must be an object");
    for (const auto& [key, s] : it->items()) {
      n.pattern_properties.emplace_back(compile_pattern(key), sub(s));
    }
  }
  n.additional_properties = one_schema("additionalProperties");
  if (auto it = j.find("required"); it != j.end()) {
    if (!it->is_array()) fail_keyword("required", "must be a list of strings");
    for (const auto& r : *it) {
      if (!r.is_string()) fail_keyword("required", "must be a list of strings");
      n.required.push_back(r.get<std::string>());
    }
  }
  n.min_properties = count_keyword(j, "minProperties");
  n.max_properties = count_keyword(j, "maxProperties");
  n.property_names = one_schema("propertyNames");
  if (auto it = j.find("dependencies"); it != j.end()) {
    if (!it->is_object()) fail_keyword("dependencies", "must be an object");
    for (const auto& [key, dep] : it->items()) {
      if (dep.is_array()) {
        std::vector<std::string> names;
        for (const auto& r : dep) {
          if (!r.is_string()) fail_keyword("dependencies", "lists must hold strings");
          names.push_back(r.get<std::string>());
        }
        n.dependency_required.emplace_back(key, std::move(names));
      } else {
        n.dependency_schemas.emplace_back(key, sub(dep));
      }
    }
  }

  if (auto it = j.find("items"); it != j.end()) {
    if (it->is_array()) {
      n.items_is_list = true;
      for (const auto& s : *it) n.items_list.push_back(sub(s));
    } else {
      n.items = sub(*it);
    }
  }
  n.additional_items = one_schema("additionalItems");
  n.contains = one_schema("contains");
  n.min_items = count_keyword(j, "minItems");
  n.max_items = count_keyword(j, "maxItems");
  if (auto it = j.find("uniqueItems"); it != j.end()) {
    if (!it->is_boolean()) fail_keyword("uniqueItems", "must be a boolean");
    n.unique_items = it->get<bool>();
  }

  n.min_length = count_keyword(j, "minLength");
  n.max_length = count_keyword(j, "maxLength");
  if (auto it = j.find("pattern"); it != j.end()) {
    if (!it->is_string()) fail_keyword("pattern", "must be a string");
    n.pattern = compile_pattern(it->get<std::string>());
    n.pattern_text = &*it;
  }

  n.minimum = number_keyword(j, "minimum");
  n.maximum = number_keyword(j, "maximum");
  n.exclusive_minimum = number_keyword(j, "exclusiveMinimum");
  n.exclusive_maximum = number_keyword(j, "exclusiveMaximum");
  if (auto it = j.find("multipleOf"); it != j.end()) {
    // A divisor of zero or below would divide by zero or flip signs.
    if (!is_json_number(*it) || !(number_value(*it) > 0)) fail_keyword("multipleOf", "must be a number above 0");
    n.multiple_of = &*it;
  }

  schema_list("allOf", n.all_of);
  schema_list("anyOf", n.any_of);
  schema_list("oneOf", n.one_of);
  n.not_schema = one_schema("not");
  n.if_schema = one_schema("if");
  n.then_schema = one_schema("then");
  n.else_schema = one_schema("else");
}

void CompiledDocument::resolve_refs() {
  // Resolving a reference may compile a new part of the document (a pointer
  // to a place no keyword reaches), which may hold further references; the
  // loop runs until no node is left unresolved.
  for (size_t i = 0; i < nodes.size(); ++i) {
    Node& n = nodes[i];
    if (n.kind != Node::Kind::kRef || n.target) continue;
    std::string_view ref = n.ref;
    const CompiledDocument* owner = this;
    std::string_view fragment;
    std::string_view meta_base = kDraft07SchemaUri.substr(0, kDraft07SchemaUri.size() - 1);
    if (!ref.empty() && ref.front() == '#') {
      fragment = ref.substr(1);
    } else if (ref.substr(0, meta_base.size()) == meta_base &&
               (ref.size() == meta_base.size() || ref[meta_base.size()] == '#')) {
      owner = is_meta ? this : &meta_impl();
      fragment = ref.size() == meta_base.size() ? std::string_view() : ref.substr(meta_base.size() + 1);
    } else {
      throw SchemaError("Unresolvable $ref " + repr_form(Json(n.ref)) +
                        ": only local references and the draft-07 meta-schema are supported");
    }
    std::string pointer = percent_decode(fragment);
    const Json* target = owner->resolve(pointer);
    if (!target) throw SchemaError("Unresolvable $ref " + repr_form(Json(n.ref)));
    if (owner == this) {
      n.target = compile_node(*target, 0);
    } else {
      n.target = owner->node_at(pointer);
      if (!n.target) throw SchemaError("Unresolvable $ref " + repr_form(Json(n.ref)));
    }
  }
  // Collapse chains of references to their final schema, each reference
  // walked once: a chain ends at a reference collapsed before. A chain that
  // comes back to itself never reaches a schema and the schema is unusable.
  // Every reference walked is a node of this document: the meta-schema's
  // nodes that references reach are final already.
  std::vector<Node*> chain;
  std::unordered_set<const Node*> on_chain;  // addresses: ours
  for (Node& n : nodes) {
    if (n.kind != Node::Kind::kRef) continue;
    chain.clear();
    on_chain.clear();
    Node* cur = &n;
    while (cur->target->kind == Node::Kind::kRef) {
      if (!on_chain.insert(cur).second) {
        throw SchemaError("Invalid schema: $ref " + repr_form(Json(n.ref)) + " refers to itself without end");
      }
      chain.push_back(cur);
      cur = const_cast<Node*>(cur->target);
    }
    for (Node* link : chain) link->target = cur->target;
  }
}

const Node* CompiledDocument::node_at(std::string_view pointer) const {
  const Json* j = resolve(pointer);
  if (!j) return nullptr;
  auto it = memo.find(j);
  if (it == memo.end()) return nullptr;
  const Node* n = it->second;
  return n->kind == Node::Kind::kRef ? n->target : n;
}

namespace {

const CompiledDocument& meta_impl() {
  // Built once, never destroyed: user schemas keep pointers into it.
  static CompiledDocument* impl = [] {
    auto* m = new CompiledDocument();
    m->is_meta = true;
    m->doc = parse_json(schema_detail::draft07_meta_schema_text());
    m->root = m->compile_node(m->doc, 0);
    m->resolve_refs();
    return m;
  }();
  return *impl;
}

// ---------------------------------------------------------------------------
// Validation.

struct PathSegment {
  std::string_view key;
  size_t index = 0;
  bool is_index = false;
};

class Validator {
 public:
  explicit Validator(ValidationResult* out) : out_(out) {}

  bool apply(const Node* n, const Json& v, bool report) {
    // A reference leads to its (collapsed, never a reference) target without
    // a frame of its own. Reaching the same target with the same value while
    // it is still being applied is a cycle that never ends.
    const size_t refs = active_refs_.size();
    if (n->kind == Node::Kind::kRef) n = enter_ref(n, v);
    if (++depth_ > kValidationMaxDepth) throw_too_deep();
    bool ok = apply_inner(n, v, report);
    --depth_;
    if (active_refs_.size() != refs) active_refs_.pop_back();
    return ok;
  }

  __attribute__((noinline)) const Node* enter_ref(const Node* ref, const Json& v) {
    const Node* target = ref->target;
    for (const auto& [node, value] : active_refs_) {
      if (node == target && value == &v) throw_cycle(ref->ref);
    }
    active_refs_.emplace_back(target, &v);
    return target;
  }

 private:
  // Records the first violation; `message` builds its text only then, out
  // of line, so the recursive frames stay small and branches that are only
  // tried (anyOf, not, if) build no text.
  template <class F>
  bool fail(bool report, F&& message) {
    if (report && out_ && out_->valid) record(message());
    return false;
  }

  [[noreturn]] TAVLLM_COLD static void throw_cycle(const std::string& ref) {
    throw SchemaError("Invalid schema: $ref " + repr_form(Json(ref)) +
                      " applies a schema to the same value again without end");
  }

  [[noreturn]] TAVLLM_COLD static void throw_too_deep() {
    throw SchemaError("Validation nested deeper than " + std::to_string(kValidationMaxDepth) +
                      " levels (a schema that applies itself without progress, or a value nested too deeply)");
  }

  TAVLLM_COLD void record(std::string message) {
    out_->valid = false;
    out_->message = std::move(message);
    std::string path;
    for (const auto& s : path_) {
      path.push_back('/');
      path += s.is_index ? std::to_string(s.index) : escape_pointer_token(s.key);
    }
    out_->path = std::move(path);
  }

  bool child(const Node* n, const Json& v, std::string_view key, bool report) {
    path_.push_back({key, 0, false});
    bool ok = apply(n, v, report);
    path_.pop_back();
    return ok;
  }
  bool child(const Node* n, const Json& v, size_t index, bool report) {
    path_.push_back({{}, index, true});
    bool ok = apply(n, v, report);
    path_.pop_back();
    return ok;
  }

  static bool type_matches(uint8_t types, const Json& v) {
    switch (v.type()) {
      case Json::value_t::null: return types & kTypeNull;
      case Json::value_t::boolean: return types & kTypeBoolean;
      case Json::value_t::string: return types & kTypeString;
      case Json::value_t::array: return types & kTypeArray;
      case Json::value_t::object: return types & kTypeObject;
      case Json::value_t::number_integer:
      case Json::value_t::number_unsigned:
      case Json::value_t::number_float:
        return (types & kTypeNumber) || ((types & kTypeInteger) && is_whole_number(v));
      case Json::value_t::binary: return is_big_integer(v) && (types & (kTypeNumber | kTypeInteger));
      default: return false;
    }
  }

  // Divisibility is decided on the numbers as written in decimal: 0.01 is
  // 1/100, so 19.99 and every integer are multiples of 0.01 and 0.075 is
  // not. A float stands for its shortest round-trip decimal (format_float's
  // digits), which is the text it was read from whenever that text had at
  // most 15 significant digits.
  static bool is_multiple(const Json& v, const Json& m) {
    if (v.is_number_float() && !std::isfinite(v.get<double>())) return false;
    if (v.is_number_integer() && m.is_number_integer()) {
      // Exact integer arithmetic; the divisor is above 0 (checked at compile).
      uint64_t divisor = m.is_number_unsigned() ? m.get<uint64_t>() : static_cast<uint64_t>(m.get<int64_t>());
      return integer_magnitude(v) % divisor == 0;
    }
    const Decimal x = decimal(v), d = decimal(m);
    if (x.digits == "0") return true;
    // x = a * 10^p, d = b * 10^r, neither a nor b ending in 0: x / d is whole
    // exactly when p >= r and b divides a * 10^(p - r) (for p < r, b * 10^(r-p)
    // would have to divide a, which does not end in 0).
    if (x.exponent < d.exponent) return false;
    return divides(d.digits, x.digits, static_cast<size_t>(x.exponent - d.exponent));
  }

  static uint64_t integer_magnitude(const Json& v) {
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    int64_t i = v.get<int64_t>();
    return i < 0 ? static_cast<uint64_t>(-(i + 1)) + 1 : static_cast<uint64_t>(i);
  }

  // |value| = digits * 10^exponent, digits without leading or trailing zeros
  // ("0" for zero).
  struct Decimal {
    std::string digits;
    int64_t exponent = 0;
  };
  static Decimal decimal(const Json& v) {
    Decimal r;
    if (is_big_integer(v)) {
      const std::string_view t = big_integer_digits(v);
      r.digits = t.substr(t.front() == '-');
    } else if (v.is_number_float()) {
      // Shortest round-trip digits: "d[.ddd]e[+-]x".
      char buf[40];
      const char* e = std::to_chars(buf, buf + sizeof buf, std::fabs(v.get<double>()), std::chars_format::scientific).ptr;
      const std::string_view t(buf, static_cast<size_t>(e - buf));
      const size_t x = t.find('e');
      int exponent = 0;
      std::from_chars(t.data() + x + (t[x + 1] == '+' ? 2 : 1), t.data() + t.size(), exponent);
      r.digits.push_back(t[0]);
      if (x > 1) r.digits.append(t.substr(2, x - 2));
      r.exponent = exponent - static_cast<int64_t>(r.digits.size() - 1);
    } else {
      r.digits = std::to_string(integer_magnitude(v));
    }
    if (r.digits == "0") return r;
    while (r.digits.back() == '0') {
      r.digits.pop_back();
      ++r.exponent;
    }
    return r;
  }

  // Whether the decimal number `divisor` divides `dividend` followed by
  // `zeros` zeros. Linear in the digits while the divisor fits 64 bits;
  // a larger one (only a big integer can be) takes long division on digits.
  static bool divides(const std::string& divisor, const std::string& dividend, size_t zeros) {
    // With b = 2^s * 5^t * c (c prime to 10), b divides a * 10^z exactly when
    // c divides a and z makes up the factors 2 and 5 that a lacks; past
    // z = max(s, t) (below 4 per digit of b) more zeros change nothing.
    zeros = std::min(zeros, 4 * divisor.size() + 4);
    if (divisor.size() <= 19) {
      const uint64_t b = std::stoull(divisor);
      unsigned __int128 rem = 0;
      for (char c : dividend) rem = (rem * 10 + static_cast<unsigned>(c - '0')) % b;
      for (size_t i = 0; i < zeros && rem != 0; ++i) rem = rem * 10 % b;
      return rem == 0;
    }
    // Remainder kept as digits, below the divisor: bring down a digit,
    // subtract the divisor at most nine times.
    std::string rem;
    const auto step = [&](char c) {
      if (!(rem.empty() && c == '0')) rem.push_back(c);
      while (rem.size() > divisor.size() || (rem.size() == divisor.size() && rem >= divisor)) {
        subtract(rem, divisor);
      }
    };
    for (char c : dividend) step(c);
    for (size_t i = 0; i < zeros && !rem.empty(); ++i) step('0');
    return rem.empty();
  }

  // a -= b for digit strings with a >= b; leading zeros of the result dropped.
  static void subtract(std::string& a, const std::string& b) {
    int borrow = 0;
    for (size_t i = 0; i < a.size(); ++i) {
      const size_t ai = a.size() - 1 - i;
      int d = (a[ai] - '0') - borrow - (i < b.size() ? b[b.size() - 1 - i] - '0' : 0);
      borrow = d < 0;
      if (borrow) d += 10;
      a[ai] = static_cast<char>('0' + d);
    }
    a.erase(0, std::min(a.find_first_not_of('0'), a.size()));
  }

  bool apply_inner(const Node* n, const Json& v, bool report) {
    switch (n->kind) {
      case Node::Kind::kAlways: return true;
      case Node::Kind::kNever: return fail(report, [&]() TAVLLM_COLD { return std::string("False schema does not allow " + short_repr(v)); });
      case Node::Kind::kRef: return apply(n, v, report);  // not reached: apply() follows references
      case Node::Kind::kObject: break;
    }
    if (n->types && !type_matches(n->types, v)) {
      return fail(report, [&]() TAVLLM_COLD { return std::string(short_repr(v) + " is not of type " + short_repr(*n->type_json)); });
    }
    if (n->enum_values) {
      bool found = false;
      if (n->enum_index) {
        found = n->enum_index->contains(v);
      } else {
        for (const auto& e : *n->enum_values) {
          if (json_equal(e, v)) {
            found = true;
            break;
          }
        }
      }
      if (!found) return fail(report, [&]() TAVLLM_COLD { return std::string(short_repr(v) + " is not one of " + short_repr(*n->enum_values)); });
    }
    if (n->const_value && !json_equal(*n->const_value, v)) {
      return fail(report, [&]() TAVLLM_COLD { return std::string(short_repr(*n->const_value) + " was expected"); });
    }
    if (v.is_object() && !check_object(n, v, report)) return false;
    if (v.is_array() && !check_array(n, v, report)) return false;
    if (v.is_string() && !check_string(n, v, report)) return false;
    if (is_json_number(v) && !check_number(n, v, report)) return false;

    for (const Node* s : n->all_of) {
      if (!apply(s, v, report)) return false;
    }
    if (!n->any_of.empty()) {
      bool any = false;
      for (const Node* s : n->any_of) {
        if (apply(s, v, false)) {
          any = true;
          break;
        }
      }
      if (!any) return fail(report, [&]() TAVLLM_COLD { return std::string(short_repr(v) + " is not valid under any of the given schemas"); });
    }
    if (!n->one_of.empty()) {
      size_t matched = 0;
      for (const Node* s : n->one_of) {
        if (apply(s, v, false) && ++matched > 1) break;
      }
      if (matched == 0) return fail(report, [&]() TAVLLM_COLD { return std::string(short_repr(v) + " is not valid under any of the given schemas"); });
      if (matched > 1) return fail(report, [&]() TAVLLM_COLD { return std::string(short_repr(v) + " is valid under more than one of the given schemas"); });
    }
    if (n->not_schema && apply(n->not_schema, v, false)) {
      return fail(report, [&]() TAVLLM_COLD { return std::string(short_repr(v) + " should not be valid under the \"not\" schema"); });
    }
    if (n->if_schema) {
      if (apply(n->if_schema, v, false)) {
        if (n->then_schema && !apply(n->then_schema, v, report)) return false;
      } else {
        if (n->else_schema && !apply(n->else_schema, v, report)) return false;
      }
    }
    return true;
  }

  // Membership tests on one object: a linear search while that is cheap, a
  // hash set of the keys once many names are asked of a large object.
  class KeyLookup {
   public:
    explicit KeyLookup(const Json& object) : object_(object) {}
    bool contains(const std::string& key) {
      const auto& members = object_.get_ref<const Json::object_t&>();
      if (members.size() <= kLinearMembers || ++asked_ <= kLinearAsks) {
        for (const auto& m : members) {
          if (m.first == key) return true;
        }
        return false;
      }
      if (!keys_) {
        keys_ = std::make_unique<KeyedViewSet>();
        keys_->reserve(members.size());
        for (const auto& m : members) keys_->insert(m.first);
      }
      return keys_->count(key) > 0;
    }

   private:
    static constexpr size_t kLinearMembers = 16;
    static constexpr size_t kLinearAsks = 4;
    const Json& object_;
    size_t asked_ = 0;
    std::unique_ptr<KeyedViewSet> keys_;  // off the recursive frame
  };

  // Out of line: apply_inner's frame, on every level of recursion, stays small.
  __attribute__((noinline)) bool check_object(const Node* n, const Json& v, bool report) {
    KeyLookup keys(v);
    for (const auto& r : n->required) {
      if (!keys.contains(r)) return fail(report, [&]() TAVLLM_COLD { return std::string(short_repr(Json(r)) + " is a required property"); });
    }
    if (n->min_properties && v.size() < *n->min_properties) {
      return fail(report, [&]() TAVLLM_COLD { return std::string(short_repr(v) + " does not have enough properties"); });
    }
    if (n->max_properties && v.size() > *n->max_properties) {
      return fail(report, [&]() TAVLLM_COLD { return std::string(short_repr(v) + " has too many properties"); });
    }
    for (const auto& [k, member] : v.get_ref<const Json::object_t&>()) {
      bool covered = false;
      if (auto it = n->property_index.find(k); it != n->property_index.end()) {
        covered = true;
        if (!child(it->second, member, k, report)) return false;
      }
      for (const auto& [re, s] : n->pattern_properties) {
        if (re->search(k)) {
          covered = true;
          if (!child(s, member, k, report)) return false;
        }
      }
      if (!covered && n->additional_properties) {
        if (n->additional_properties->kind == Node::Kind::kNever) {
          return fail(report, [&k = k]() TAVLLM_COLD { return std::string("Additional properties are not allowed (" + short_repr(Json(k)) + " was unexpected)"); });
        }
        if (!child(n->additional_properties, member, k, report)) return false;
      }
      if (n->property_names) {
        Json name(k);
        if (!apply(n->property_names, name, false)) {
          return fail(report, [&]() TAVLLM_COLD { return std::string("Property name " + short_repr(name) + " is not valid under \"propertyNames\""); });
        }
      }
    }
    for (const auto& [key, names] : n->dependency_required) {
      if (!keys.contains(key)) continue;
      for (const auto& name : names) {
        if (!keys.contains(name)) {
          return fail(report, [&name, &key = key]() TAVLLM_COLD { return std::string(short_repr(Json(name)) + " is a dependency of " + short_repr(Json(key))); });
        }
      }
    }
    for (const auto& [key, s] : n->dependency_schemas) {
      if (keys.contains(key) && !apply(s, v, report)) return false;
    }
    return true;
  }

  __attribute__((noinline)) bool check_array(const Node* n, const Json& v, bool report) {
    if (n->min_items && v.size() < *n->min_items) return fail(report, [&]() TAVLLM_COLD { return std::string(short_repr(v) + " is too short"); });
    if (n->max_items && v.size() > *n->max_items) return fail(report, [&]() TAVLLM_COLD { return std::string(short_repr(v) + " is too long"); });
    if (n->items_is_list) {
      for (size_t i = 0; i < v.size(); ++i) {
        const Node* s = i < n->items_list.size() ? n->items_list[i] : n->additional_items;
        if (!s) break;
        if (i >= n->items_list.size() && s->kind == Node::Kind::kNever) {
          return fail(report, [&]() TAVLLM_COLD { return std::string("Additional items are not allowed in " + short_repr(v)); });
        }
        if (!child(s, v[i], i, report)) return false;
      }
    } else if (n->items) {
      for (size_t i = 0; i < v.size(); ++i) {
        if (!child(n->items, v[i], i, report)) return false;
      }
    }
    if (n->contains) {
      bool any = false;
      for (const auto& item : v) {
        if (apply(n->contains, item, false)) {
          any = true;
          break;
        }
      }
      if (!any) return fail(report, [&]() TAVLLM_COLD { return std::string(short_repr(v) + " does not contain items matching the \"contains\" schema"); });
    }
    if (n->unique_items && !all_unique(v)) return fail(report, [&]() TAVLLM_COLD { return std::string(short_repr(v) + " has non-unique elements"); });
    return true;
  }

  // Whether no two items are equal (json_equal): pair by pair for short
  // lists, through a ValueIndex otherwise (linear on average, whatever the
  // items).
  static bool all_unique(const Json& v) {
    const size_t n = v.size();
    if (n <= kLinearListLimit) {
      for (size_t i = 0; i < n; ++i) {
        for (size_t k = i + 1; k < n; ++k) {
          if (json_equal(v[i], v[k])) return false;
        }
      }
      return true;
    }
    ValueIndex seen(v, n);
    for (size_t i = 0; i < n; ++i) {
      if (!seen.add(i)) return false;
    }
    return true;
  }

  __attribute__((noinline)) bool check_string(const Node* n, const Json& v, bool report) {
    const std::string& s = v.get_ref<const std::string&>();
    if (n->min_length || n->max_length) {
      size_t len = text::length(s);
      if (n->min_length && len < *n->min_length) return fail(report, [&]() TAVLLM_COLD { return std::string(short_repr(v) + " is too short"); });
      if (n->max_length && len > *n->max_length) return fail(report, [&]() TAVLLM_COLD { return std::string(short_repr(v) + " is too long"); });
    }
    if (n->pattern && !n->pattern->search(s)) {
      return fail(report, [&]() TAVLLM_COLD { return std::string(short_repr(v) + " does not match " + short_repr(*n->pattern_text)); });
    }
    return true;
  }

  // Order of a value against a bound: long double while neither is a big
  // integer, else exact.
  static std::partial_ordering against(const Json& v, long double x, bool big, const NumberBound& b) {
    if (big || b.big) return compare_json_numbers(v, *b.json);
    return x <=> b.value;
  }

  __attribute__((noinline)) bool check_number(const Node* n, const Json& v, bool report) {
    const long double x = number_value(v);
    const bool big = is_big_integer(v);
    if (n->minimum && against(v, x, big, *n->minimum) < 0) {
      return fail(report, [&]() TAVLLM_COLD { return std::string(short_repr(v) + " is less than the minimum of " + short_repr(*n->minimum->json)); });
    }
    if (n->maximum && against(v, x, big, *n->maximum) > 0) {
      return fail(report, [&]() TAVLLM_COLD { return std::string(short_repr(v) + " is greater than the maximum of " + short_repr(*n->maximum->json)); });
    }
    if (n->exclusive_minimum && against(v, x, big, *n->exclusive_minimum) <= 0) {
      return fail(report, [&]() TAVLLM_COLD { return std::string(short_repr(v) + " is less than or equal to the minimum of " +
                              short_repr(*n->exclusive_minimum->json)); });
    }
    if (n->exclusive_maximum && against(v, x, big, *n->exclusive_maximum) >= 0) {
      return fail(report, [&]() TAVLLM_COLD { return std::string(short_repr(v) + " is greater than or equal to the maximum of " +
                              short_repr(*n->exclusive_maximum->json)); });
    }
    if (n->multiple_of && !is_multiple(v, *n->multiple_of)) {
      return fail(report, [&]() TAVLLM_COLD { return std::string(short_repr(v) + " is not a multiple of " + short_repr(*n->multiple_of)); });
    }
    return true;
  }

  ValidationResult* out_;
  std::vector<PathSegment> path_;
  int depth_ = 0;
  // (schema, value) pairs entered through a reference and not yet left.
  std::vector<std::pair<const Node*, const Json*>> active_refs_;
};

ValidationResult run_validation(const Node* root, const Json& value) {
  ValidationResult result;
  Validator(&result).apply(root, value, true);
  return result;
}

}  // namespace

// ---------------------------------------------------------------------------
// Public interface.

struct JsonSchema::Impl : CompiledDocument {};

JsonSchema::JsonSchema(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
JsonSchema::JsonSchema(JsonSchema&&) noexcept = default;
JsonSchema& JsonSchema::operator=(JsonSchema&&) noexcept = default;
JsonSchema::~JsonSchema() = default;

JsonSchema JsonSchema::compile(const Json& schema) {
  auto impl = std::make_unique<Impl>();
  impl->doc = schema;
  impl->root = impl->compile_node(impl->doc, 0);
  impl->resolve_refs();
  if (impl->root->kind == Node::Kind::kRef) impl->root = impl->root->target;
  return JsonSchema(std::move(impl));
}

ValidationResult JsonSchema::validate(const Json& value) const { return run_validation(impl_->root, value); }

ValidationResult JsonSchema::validate_at(std::string_view pointer, const Json& value) const {
  const Node* n = impl_->node_at(pointer);
  if (!n) throw SchemaError("No compiled schema at " + repr_form(Json(std::string(pointer))));
  return run_validation(n, value);
}

const Json& JsonSchema::document() const { return impl_->doc; }

void check_schema(const Json& schema) {
  ValidationResult r = run_validation(meta_impl().root, schema);
  if (!r.valid) {
    throw SchemaError(r.message + (r.path.empty() ? std::string() : " (at " + r.path + ")"));
  }
}

void validate_json(const Json& value, const Json& schema) {
  check_schema(schema);
  ValidationResult r = JsonSchema::compile(schema).validate(value);
  if (!r.valid) {
    throw SchemaValidationError(r.message + (r.path.empty() ? std::string() : " (at " + r.path + ")"));
  }
}

const Json& draft07_meta_schema() { return meta_impl().doc; }

std::string escape_pointer_token(std::string_view token) {
  std::string out;
  for (char c : token) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out.push_back(c);
  }
  return out;
}

}  // namespace tavllm
