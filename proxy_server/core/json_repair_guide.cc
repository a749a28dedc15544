// Schema guidance of the repairer: coerces what the schema fixes.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/json_members.h"
#include "core/json_repair_internal.h"
#include "core/json_schema.h"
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
    if (auto ref = s.find("$ref"); ref != s.end()) {
      if (!ref->is_string()) return;
      const std::string& r = ref->get_ref<const std::string&>();
      if (r.empty() || r[0] != '#') return;  // only local references guide
      std::string target_pointer = r.substr(1);
      const Json* target = find(target_pointer);
      if (target) gather(*target, target_pointer, value, out, budget);
      return;
    }
    out.push_back({&s, pointer});
    if (auto all = s.find("allOf"); all != s.end() && all->is_array()) {
      for (size_t k = 0; k < all->size(); ++k) {
        gather((*all)[k], pointer + "/allOf/" + std::to_string(k), value, out, budget);
      }
    }
    for (const char* keyword : {"anyOf", "oneOf"}) {
      if (auto alt = s.find(keyword); alt != s.end() && alt->is_array() && alt->size() == 1) {
        gather((*alt)[0], pointer + "/" + keyword + "/0", value, out, budget);
      }
    }
    if (s.contains("if") && compiled_) {
      std::optional<bool> holds;
      try {
        holds = compiled_->validate_at(pointer + "/if", value).valid;
      } catch (const Error&) {
        // An "if" the validator cannot evaluate guides nothing.
      }
      if (holds) {
        const char* branch = *holds ? "then" : "else";
        if (auto b = s.find(branch); b != s.end()) gather(*b, pointer + "/" + branch, value, out, budget);
      }
    }
  }

 private:
  const Json* find(const std::string& pointer) const {
    try {
      Json::json_pointer p(pointer);
      return root_.contains(p) ? &root_.at(p) : nullptr;
    } catch (const std::exception&) {
      return nullptr;
    }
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

  static std::optional<unsigned> allowed_types(const std::vector<Applicable>& here) {
    std::optional<unsigned> allowed;
    for (const auto& a : here) {
      if (auto t = a.schema->find("type"); t != a.schema->end()) {
        allowed = allowed.value_or(~0u) & type_bits(*t);
      }
    }
    return allowed;
  }

  static void coerce_scalar(Json& value, const std::vector<Applicable>& here) {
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

  void guide_object(Json& obj, const std::vector<Applicable>& here) {
    rename_keys(obj, here);
    for (auto& [key, member] : obj.items()) {
      std::vector<Applicable> sub;
      int budget = kMaxGathered;
      for (const auto& a : here) {
        const Json& s = *a.schema;
        auto props = s.find("properties");
        if (props != s.end() && props->is_object() && props->contains(key)) {
          gather((*props)[key], a.pointer + "/properties/" + escape_pointer_token(key), member, sub, budget);
          continue;
        }
        auto extra = s.find("additionalProperties");
        if (extra != s.end() && extra->is_object() && !s.contains("patternProperties")) {
          gather(*extra, a.pointer + "/additionalProperties", member, sub, budget);
        }
      }
      guide(member, sub);
    }
  }

  // Renames a key that the schema refuses to the one declared property that
  // matches it ignoring case, when that property is not present already.
  static void rename_keys(Json& obj, const std::vector<Applicable>& here) {
    bool closed = false;
    std::vector<std::string> declared;
    for (const auto& a : here) {
      const Json& s = *a.schema;
      if (auto extra = s.find("additionalProperties");
          extra != s.end() && extra->is_boolean() && !extra->get<bool>() && !s.contains("patternProperties")) {
        closed = true;
      }
      if (auto props = s.find("properties"); props != s.end() && props->is_object()) {
        for (const auto& [name, unused] : props->items()) declared.push_back(name);
      }
    }
    if (!closed) return;
    // Look-ups through hash tables: an object may have many members.
    const std::unordered_set<std::string_view> declared_set(declared.begin(), declared.end());
    struct Fold {
      const std::string* name;
      bool ambiguous;
    };
    std::unordered_map<std::string, Fold> by_fold;
    for (const auto& d : declared) {
      auto [it, inserted] = by_fold.try_emplace(text::to_lower(d), Fold{&d, false});
      if (!inserted && *it->second.name != d) it->second.ambiguous = true;
    }
    std::unordered_set<std::string_view> present;
    for (const auto& member : obj.get_ref<const Json::object_t&>()) present.insert(member.first);
    // New name per member, in member order; "" keeps the key.
    std::vector<std::string> new_names;
    std::unordered_set<std::string> chosen;
    bool changed = false;
    for (const auto& member : obj.get_ref<const Json::object_t&>()) {
      const std::string& key = member.first;
      std::string name;
      if (!declared_set.count(key)) {
        auto it = by_fold.find(text::to_lower(key));
        if (it != by_fold.end() && !it->second.ambiguous && !present.count(*it->second.name) &&
            !chosen.count(*it->second.name)) {
          name = *it->second.name;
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
        auto items = s.find("items");
        if (items == s.end()) continue;
        if (items->is_array()) {
          if (k < items->size()) {
            gather((*items)[k], a.pointer + "/items/" + std::to_string(k), arr[k], sub, budget);
          } else if (auto extra = s.find("additionalItems"); extra != s.end()) {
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
