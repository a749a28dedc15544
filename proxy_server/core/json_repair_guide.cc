// Schema guidance of the repairer: coerces what the schema fixes.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json_members.h"
#include "core/json_repair_internal.h"
#include "core/json_schema.h"
#include "core/keyed_hash.h"
#include "core/text.h"

namespace tavllm::repair_detail {
namespace {

// Bound on the schemas gathered for one place; a schema that keeps
// referring to itself gathers no more than this.
constexpr int kMaxGathered = 64;

// A schema object that applies at one place of the value, with its JSON
// pointer in the document (used to evaluate "if" through the validator).
struct Applicable {
  const Json* schema;
  std::string pointer;
};

// Guides a value by a schema. Every keyword and property is looked up
// through one MemberIndex, and what rename_keys needs of a schema's
// properties is built once per schema: a value of many members guided by a
// schema of many properties (a model's answer against a client's tool)
// costs the sum of their sizes, not their product.
class Guide {
 public:
  Guide(const Json& root, const JsonSchema* compiled) : root_(root), compiled_(compiled) {}

  void guide(Json& value, const std::vector<Applicable>& here) {
    if (here.empty()) return;
    coerce_scalar(value, here);
    if (value.is_object()) guide_object(value, here);
    else if (value.is_array()) guide_array(value, here);
  }

  // Gathers the schema objects that apply to `value` at `s`.
  void gather(const Json& s, const std::string& pointer, const Json& value, std::vector<Applicable>& out,
              int& budget) {
    if (--budget < 0 || !s.is_object()) return;
    if (const Json* ref = keyword(s, "$ref")) {
      if (!ref->is_string()) return;
      const std::string& r = ref->get_ref<const std::string&>();
      if (r.empty() || r[0] != '#') return;  // only local references guide
      std::string target_pointer = r.substr(1);
      const Json* target = find(target_pointer);
      if (target) gather(*target, target_pointer, value, out, budget);
      return;
    }
    out.push_back({&s, pointer});
    if (const Json* all = keyword(s, "allOf"); all && all->is_array()) {
      for (size_t k = 0; k < all->size() && budget > 0; ++k) {
        gather((*all)[k], pointer + "/allOf/" + std::to_string(k), value, out, budget);
      }
    }
    for (const char* name : {"anyOf", "oneOf"}) {
      if (const Json* alt = keyword(s, name); alt && alt->is_array() && alt->size() == 1) {
        gather((*alt)[0], pointer + "/" + name + "/0", value, out, budget);
      }
    }
    if (keyword(s, "if") && compiled_) {
      std::optional<bool> holds;
      try {
        holds = compiled_->validate_at(pointer + "/if", value).valid;
      } catch (const Error&) {
        // An "if" the validator cannot evaluate guides nothing.
      }
      if (holds) {
        const char* branch = *holds ? "then" : "else";
        if (const Json* b = keyword(s, branch)) gather(*b, pointer + "/" + branch, value, out, budget);
      }
    }
  }

 private:
  // The member `name` of the schema object `s`, or nullptr.
  const Json* keyword(const Json& s, std::string_view name) { return members_.find(s, name); }

  // The schema `pointer` names in the document (RFC 6901, as
  // Json::json_pointer reads it), or nullptr.
  const Json* find(std::string_view pointer) {
    if (pointer.empty()) return &root_;
    if (pointer.front() != '/') return nullptr;
    const Json* at = &root_;
    std::string token;
    for (size_t from = 1;;) {
      const size_t end = std::min(pointer.find('/', from), pointer.size());
      token.clear();
      for (size_t i = from; i < end; ++i) {
        if (pointer[i] != '~') {
          token += pointer[i];
        } else if (i + 1 < end && (pointer[i + 1] == '0' || pointer[i + 1] == '1')) {
          token += pointer[++i] == '0' ? '~' : '/';
        } else {
          return nullptr;  // not a pointer
        }
      }
      if (at->is_object()) {
        at = members_.find(*at, token);
      } else if (at->is_array()) {
        at = array_item(*at, token);
      } else {
        at = nullptr;
      }
      if (at == nullptr || end == pointer.size()) return at;
      from = end + 1;
    }
  }

  // An array's item named by a pointer token: digits without a leading
  // zero, within the array.
  static const Json* array_item(const Json& array, std::string_view token) {
    if (token.empty() || (token.size() > 1 && token.front() == '0')) return nullptr;
    size_t index = 0;
    for (char c : token) {
      if (c < '0' || c > '9') return nullptr;
      index = index * 10 + static_cast<size_t>(c - '0');
      if (index >= array.size()) return nullptr;  // it only grows: no overflow
    }
    return &array[index];
  }

  // The types every applicable schema allows: bit set over the names below;
  // nullopt when no schema has "type".
  enum : unsigned { kNull = 1, kBool = 2, kInt = 4, kNum = 8, kStr = 16, kArr = 32, kObj = 64 };

  static unsigned type_bits(const Json& t) {
    auto one = [](const Json& n) -> unsigned {
      if (!n.is_string()) return 0;
      const auto& s = n.get_ref<const std::string&>();
      if (s == "null") return kNull;
      if (s == "boolean") return kBool;
      if (s == "integer") return kInt;
      if (s == "number") return kNum | kInt;
      if (s == "string") return kStr;
      if (s == "array") return kArr;
      if (s == "object") return kObj;
      return 0;
    };
    if (!t.is_array()) return one(t);
    unsigned bits = 0;
    for (const auto& n : t) bits |= one(n);
    return bits;
  }

  std::optional<unsigned> allowed_types(const std::vector<Applicable>& here) {
    std::optional<unsigned> allowed;
    for (const auto& a : here) {
      if (const Json* t = keyword(*a.schema, "type")) allowed = allowed.value_or(~0u) & type_bits(*t);
    }
    return allowed;
  }

  void coerce_scalar(Json& value, const std::vector<Applicable>& here) {
    if (!value.is_string()) return;
    std::optional<unsigned> allowed = allowed_types(here);
    if (!allowed || (*allowed & kStr) || *allowed == 0) return;
    const std::string& s = value.get_ref<const std::string&>();
    std::string_view t = text::trim(s);
    if (*allowed & kBool) {
      std::string lower = text::to_lower(t);
      if (lower == "true" || lower == "false") {
        value = lower == "true";
        return;
      }
    }
    if (*allowed & (kInt | kNum)) {
      std::optional<Json> n = try_parse_json(t);
      // A float the reader took as infinite would not write back as JSON.
      if (n && n->is_number() && (!n->is_number_float() || std::isfinite(n->get<double>()))) {
        bool whole = n->is_number_integer() || std::floor(n->get<double>()) == n->get<double>();
        if ((*allowed & kNum) || whole) {
          value = std::move(*n);
          return;
        }
      }
    }
    if (*allowed & (kObj | kArr)) {
      std::optional<Json> c = try_parse_json(t);
      if (c && ((c->is_object() && (*allowed & kObj)) || (c->is_array() && (*allowed & kArr)))) {
        value = std::move(*c);
      }
    }
  }

  // The schema's "properties" when it is an object, else nullptr.
  const Json* properties(const Json& s) {
    const Json* props = keyword(s, "properties");
    return props && props->is_object() ? props : nullptr;
  }

  void guide_object(Json& obj, const std::vector<Applicable>& here) {
    rename_keys(obj, here);
    for (auto& [key, member] : obj.items()) {
      std::vector<Applicable> sub;
      int budget = kMaxGathered;
      for (const auto& a : here) {
        const Json& s = *a.schema;
        if (const Json* props = properties(s)) {
          if (const Json* property = members_.find(*props, key)) {
            gather(*property, a.pointer + "/properties/" + escape_pointer_token(key), member, sub, budget);
            continue;
          }
        }
        const Json* extra = keyword(s, "additionalProperties");
        if (extra && extra->is_object() && !keyword(s, "patternProperties")) {
          gather(*extra, a.pointer + "/additionalProperties", member, sub, budget);
        }
      }
      guide(member, sub);
    }
  }

  // One schema's declared properties by their lower-cased names.
  struct Fold {
    const std::string* name;  // the first declared name of this fold
    bool ambiguous;           // another declared name has the same fold
  };
  const KeyedStringMap<Fold>& folds(const Json& props) {
    auto [at, fresh] = folds_.try_emplace(&props);
    if (fresh) {
      for (const auto& [name, unused] : props.get_ref<const Json::object_t&>()) {
        auto [it, inserted] = at->second.try_emplace(text::to_lower(name), Fold{&name, false});
        if (!inserted && *it->second.name != name) it->second.ambiguous = true;
      }
    }
    return at->second;
  }

  // Renames a key that the schema refuses to the one declared property that
  // matches it ignoring case, when that property is not present already.
  void rename_keys(Json& obj, const std::vector<Applicable>& here) {
    bool closed = false;
    std::vector<const Json*> declaring;  // the applicable schemas' properties
    for (const auto& a : here) {
      const Json& s = *a.schema;
      if (const Json* extra = keyword(s, "additionalProperties");
          extra && extra->is_boolean() && !extra->get<bool>() && !keyword(s, "patternProperties")) {
        closed = true;
      }
      if (const Json* props = properties(s)) declaring.push_back(props);
    }
    if (!closed) return;
    // Look-ups through keyed hash tables: an object may have many members,
    // named by a model and a client.
    KeyedViewSet present;
    for (const auto& member : obj.get_ref<const Json::object_t&>()) present.insert(member.first);
    // New name per member, in member order; "" keeps the key.
    std::vector<std::string> new_names;
    KeyedStringSet chosen;
    bool changed = false;
    for (const auto& member : obj.get_ref<const Json::object_t&>()) {
      const std::string& key = member.first;
      std::string name;
      bool declared = false;
      for (const Json* props : declaring) declared = declared || members_.find(*props, key) != nullptr;
      if (!declared && !declaring.empty()) {
        // The declared name of the key's fold, when every schema that
        // declares one agrees on it.
        const std::string fold = text::to_lower(key);
        const std::string* target = nullptr;
        bool ambiguous = false;
        for (const Json* props : declaring) {
          const KeyedStringMap<Fold>& by_fold = folds(*props);
          const auto it = by_fold.find(fold);
          if (it == by_fold.end()) continue;
          ambiguous = ambiguous || it->second.ambiguous || (target && *target != *it->second.name);
          if (!target) target = it->second.name;
        }
        if (target && !ambiguous && !present.count(*target) && !chosen.count(*target)) {
          name = *target;
          chosen.insert(name);
          changed = true;
        }
      }
      new_names.push_back(std::move(name));
    }
    if (!changed) return;
    Json renamed = Json::object();
    size_t k = 0;
    for (auto& [key, member] : obj.get_ref<Json::object_t&>()) {
      std::string& name = new_names[k++];
      ::tavllm::json_detail::append_member(renamed, name.empty() ? std::string(key) : std::move(name), std::move(member));
    }
    ::tavllm::json_detail::resolve_repeated_keys(renamed);
    obj = std::move(renamed);
  }

  void guide_array(Json& arr, const std::vector<Applicable>& here) {
    for (size_t k = 0; k < arr.size(); ++k) {
      std::vector<Applicable> sub;
      int budget = kMaxGathered;
      for (const auto& a : here) {
        const Json& s = *a.schema;
        const Json* items = keyword(s, "items");
        if (!items) continue;
        if (items->is_array()) {
          if (k < items->size()) {
            gather((*items)[k], a.pointer + "/items/" + std::to_string(k), arr[k], sub, budget);
          } else if (const Json* extra = keyword(s, "additionalItems")) {
            gather(*extra, a.pointer + "/additionalItems", arr[k], sub, budget);
          }
        } else {
          gather(*items, a.pointer + "/items", arr[k], sub, budget);
        }
      }
      guide(arr[k], sub);
    }
  }

  const Json& root_;
  const JsonSchema* compiled_;
  json_detail::MemberIndex members_;
  std::unordered_map<const Json*, KeyedStringMap<Fold>> folds_;  // by the properties' address
};

}  // namespace

void apply_schema_guidance(Json& value, const Json& schema) {
  std::optional<JsonSchema> compiled;
  try {
    compiled.emplace(JsonSchema::compile(schema));
  } catch (const Error&) {
    // Without a usable compiled schema, "if" conditions guide nothing.
  }
  Guide g(schema, compiled ? &*compiled : nullptr);
  std::vector<Applicable> here;
  int budget = kMaxGathered;
  g.gather(schema, "", value, here, budget);
  g.guide(value, here);
}

char root_container(const Json& schema) {
  if (!schema.is_object()) return 0;
  auto t = schema.find("type");
  if (t == schema.end() || !t->is_string()) return 0;
  if (*t == "object") return '{';
  if (*t == "array") return '[';
  return 0;
}

}  // namespace tavllm::repair_detail
