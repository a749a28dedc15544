#include "gguf_engine/tool_budget.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "core/keyed_hash.h"
#include "core/text.h"

namespace tavllm::gguf {

namespace {

// Counts saturate here, far above every limit, so that a "type" list in a
// "type" list in ... cannot overflow them.
constexpr int64_t kSaturated = std::numeric_limits<int64_t>::max() / 4;

// What a pair of optional properties of one object that share a rule name
// counts, besides its own pair: the converter's optional chain then costs
// eight to ten times as much (measured on names without ASCII letters or
// digits).
constexpr int64_t kSharedRuleNameWeight = 8;

// Longest function name a message repeats, in code points.
constexpr size_t kNamePreview = 64;

int64_t add_saturated(int64_t a, int64_t b) { return a > kSaturated - b ? kSaturated : a + b; }

int64_t mul_saturated(int64_t a, int64_t b) {
  if (a == 0 || b == 0) return 0;
  return a > kSaturated / b ? kSaturated : a * b;
}

int64_t size_of(size_t n) { return static_cast<int64_t>(std::min<size_t>(n, static_cast<size_t>(kSaturated))); }

// 2000000 -> "2,000,000".
std::string grouped(int64_t n) {
  const std::string digits = std::to_string(n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// What one tool adds to the request's sums.
struct ToolCounts {
  int64_t units = 0;
  int64_t pairs = 0;
  int64_t text_bytes = 0;
  int64_t patterns = 0;
  int64_t height = 0;                    // deepest level of its parameters
  std::vector<std::string_view> refs{};  // distinct "$ref" texts, viewing into the tools
  int64_t ref_units = 0;                 // units of the references charged to it
  int64_t ref_levels = 0;                // levels of the references charged to it
};

// " (function 'get_x')" for a tool whose function has a text name, else "".
// Names past kNamePreview code points are cut, with an ellipsis.
std::string function_label(const Json& tool) {
  if (!tool.is_object()) return "";
  const auto function = tool.find("function");
  if (function == tool.end() || !function->is_object()) return "";
  const auto name = function->find("name");
  if (name == function->end() || !name->is_string()) return "";
  const std::string text = text::decode_utf8_replace(name->get_ref<const std::string&>());
  const std::string_view shown = text::prefix(text, kNamePreview);
  return " (function '" + std::string(shown) + (shown.size() < text.size() ? "…" : "") + "')";
}

std::string tool_index(size_t index) { return "tools[" + std::to_string(index) + "]"; }

[[noreturn]] void refuse_tool(size_t index, const Json& tool, const std::string& what) {
  throw HttpError(400, "Invalid '" + tool_index(index) + "'" + function_label(tool) + ": " + what,
                  tool_index(index));
}

std::string over(int64_t count, const char* what, int64_t limit) {
  return grouped(count) + " " + what + ", more than the " + grouped(limit) + " this model's runtime accepts";
}

// The name llama.cpp's converter gives a rule for property `name`: every run
// of bytes other than ASCII letters, digits and '-' becomes one '-'.
std::string rule_name(std::string_view name) {
  std::string out;
  bool in_run = false;
  for (const char c : name) {
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (kept) {
      out += c;
    } else if (!in_run) {
      out += '-';
    }
    in_run = !kept;
  }
  return out;
}

struct Frame {
  const Json* value;
  int64_t depth;
  int64_t path_bytes;  // bytes of the property names on its path
  int64_t multiplier;  // visits of it: the product of the "type" lists around it
  bool property_map;   // the "properties" map of an object schema: its keys are names
};

class ToolWalk {
 public:
  ToolWalk(size_t index, const Json& tool) : index_(index), tool_(tool) {}

  ToolCounts walk(const Json& parameters) {
    stack_.push_back({&parameters, 0, 0, 1, false});
    while (!stack_.empty()) {
      const Frame frame = stack_.back();
      stack_.pop_back();
      visit(frame);
    }
    return std::move(counts_);
  }

 private:
  void visit(const Frame& f) {
    if (f.depth > kMaxSchemaDepth) {
      refuse("its parameters nest deeper than the " + grouped(kMaxSchemaDepth) +
             " levels this model's runtime accepts");
    }
    counts_.height = std::max(counts_.height, f.depth);
    counts_.units = add_saturated(counts_.units, mul_saturated(f.multiplier, 4 + f.depth + f.path_bytes / 256));
    const Json& v = *f.value;
    if (v.is_string()) {
      counts_.text_bytes = add_saturated(counts_.text_bytes, size_of(v.get_ref<const std::string&>().size()));
    } else if (v.is_array()) {
      for (const Json& item : v) stack_.push_back({&item, f.depth + 1, f.path_bytes, f.multiplier, false});
    } else if (v.is_object()) {
      visit_object(f);
    }
  }

  void visit_object(const Frame& f) {
    const Json& v = *f.value;
    int64_t multiplier = f.multiplier;
    if (!f.property_map) {
      const auto type = v.find("type");
      if (type != v.end() && type->is_array() && type->size() > 1) {
        multiplier = mul_saturated(multiplier, size_of(type->size()));
      }
      count_object_schema(v, multiplier);
      const auto pattern = v.find("pattern");
      if (pattern != v.end() && pattern->is_string()) counts_.patterns = add_saturated(counts_.patterns, multiplier);
      const auto ref = v.find("$ref");
      if (ref != v.end() && ref->is_string()) note_ref(ref->get_ref<const std::string&>());
    }
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string& key = it.key();
      counts_.text_bytes = add_saturated(counts_.text_bytes, size_of(key.size()));
      int64_t path_bytes = f.path_bytes;
      if (f.property_map) {
        if (size_of(key.size()) > kMaxNameBytes) {
          refuse("its parameters have a property name of " + over(size_of(key.size()), "bytes", kMaxNameBytes));
        }
        path_bytes = add_saturated(path_bytes, size_of(key.size()) + 1);
      }
      const bool property_map = !f.property_map && key == "properties" && it.value().is_object();
      stack_.push_back({&it.value(), f.depth + 1, path_bytes, multiplier, property_map});
    }
  }

  // The properties of an object schema, as llama.cpp's converter and PEG
  // builders take them.
  void count_object_schema(const Json& schema, int64_t multiplier) {
    const auto properties = schema.find("properties");
    if (properties == schema.end() || !properties->is_object()) return;
    const int64_t count = size_of(properties->size());
    if (count > kMaxObjectProperties) {
      refuse("its parameters have " + over(count, "properties in one object", kMaxObjectProperties));
    }
    // The "required" list may be far longer than the properties (its names
    // are counted against the units with every other value): a keyed set,
    // so that names chosen to share a bucket cost what any others cost.
    KeyedViewSet required;
    const auto listed = schema.find("required");
    if (listed != schema.end() && listed->is_array() && count > 0) {
      for (const Json& name : *listed) {
        if (name.is_string()) required.insert(name.get_ref<const std::string&>());
      }
    }
    // Optional properties by rule name: those that share one make the
    // converter search past each other at every step of their chain.
    KeyedStringMap<int64_t> by_rule_name;
    int64_t optional = 0;
    for (auto it = properties->begin(); it != properties->end(); ++it) {
      if (required.count(it.key())) continue;
      ++optional;
      if (size_of(it.key().size()) <= kMaxNameBytes) ++by_rule_name[rule_name(it.key())];
    }
    int64_t shared = 0;
    for (const auto& [name, n] : by_rule_name) shared += n > 1 ? n * n : 0;
    const auto additional = schema.find("additionalProperties");
    if (additional != schema.end() &&
        (additional->is_object() || (additional->is_boolean() && additional->get<bool>()))) {
      ++optional;
    }
    if (optional > kMaxObjectOptionalProperties) {
      refuse("its parameters have " +
             over(optional, "optional properties in one object", kMaxObjectOptionalProperties));
    }
    counts_.pairs = add_saturated(
        counts_.pairs, mul_saturated(multiplier, count * count + optional * optional + kSharedRuleNameWeight * shared));
  }

  void note_ref(std::string_view ref) {
    if (!seen_refs_.insert(ref).second) return;
    if (size_of(seen_refs_.size()) > kMaxToolRefs) {
      refuse("its parameters have more than the " + grouped(kMaxToolRefs) +
             " distinct $refs this model's runtime accepts");
    }
    counts_.refs.push_back(ref);
  }

  [[noreturn]] void refuse(const std::string& what) const { refuse_tool(index_, tool_, what); }

  size_t index_;
  const Json& tool_;
  ToolCounts counts_{};
  std::vector<Frame> stack_{};
  KeyedViewSet seen_refs_{};
};

// The value a local "$ref" names in `root` (the tool's parameters), found
// as llama.cpp's converter finds it: "#/a/0" takes member "a", then item 0
// (no "~" escapes; an index of more than 18 digits is taken as naming
// nothing). nullptr for a reference it does not expand: remote,
// unsupported or naming nothing.
const Json* ref_target(const Json& root, std::string_view ref) {
  if (!ref.starts_with("#/")) return nullptr;
  const Json* target = &root;
  std::string_view rest = ref.substr(2);
  while (true) {
    const size_t slash = rest.find('/');
    const std::string_view token = rest.substr(0, slash);
    if (target->is_object()) {
      const auto it = target->find(token);
      if (it == target->end()) return nullptr;
      target = &*it;
    } else if (target->is_array()) {
      // The index is the token's leading digits, as std::stoull reads it.
      size_t digits = 0;
      size_t index = 0;
      while (digits < token.size() && token[digits] >= '0' && token[digits] <= '9') {
        index = index * 10 + static_cast<size_t>(token[digits] - '0');
        if (++digits > 18) return nullptr;
      }
      if (digits == 0) return nullptr;
      if (index >= target->size()) return nullptr;
      target = &(*target)[index];
    } else {
      return nullptr;
    }
    if (slash == std::string_view::npos) return target;
    rest = rest.substr(slash + 1);
  }
}

// The refusal of a request-wide sum, naming the tool that adds the most.
[[noreturn]] void refuse_sum(const std::string& what, const std::vector<int64_t>& shares, const Json& tools) {
  const size_t top = static_cast<size_t>(std::max_element(shares.begin(), shares.end()) - shares.begin());
  throw HttpError(400,
                  "Invalid 'tools': " + what + "; " + tool_index(top) + function_label(tools[top]) +
                      " adds the most: " + grouped(shares[top]),
                  "tools");
}

}  // namespace

void check_tool_budget(const Json& tools) {
  if (!tools.is_array()) return;
  if (size_of(tools.size()) > kMaxTools) {
    throw HttpError(400, "Invalid 'tools': " + over(size_of(tools.size()), "tools", kMaxTools), "tools");
  }

  std::vector<ToolCounts> counts(tools.size());
  for (size_t i = 0; i < tools.size(); ++i) {
    const Json& tool = tools[i];
    if (!tool.is_object()) continue;
    const auto function = tool.find("function");
    if (function == tool.end() || !function->is_object()) continue;
    int64_t text_bytes = 0;
    const auto name = function->find("name");
    if (name != function->end() && name->is_string()) {
      const int64_t bytes = size_of(name->get_ref<const std::string&>().size());
      if (bytes > kMaxNameBytes) {
        throw HttpError(400,
                        "Invalid '" + tool_index(i) + "': its function name has " +
                            over(bytes, "bytes", kMaxNameBytes),
                        tool_index(i));
      }
      text_bytes += bytes;
    }
    const auto description = function->find("description");
    if (description != function->end() && description->is_string()) {
      text_bytes += size_of(description->get_ref<const std::string&>().size());
    }
    const auto parameters = function->find("parameters");
    if (parameters != function->end()) counts[i] = ToolWalk(i, tool).walk(*parameters);
    counts[i].text_bytes = add_saturated(counts[i].text_bytes, text_bytes);
  }

  // llama.cpp's converter keeps one table of references for all tools and
  // expands each distinct text once, as the first tool that holds it names
  // it: charged as that target's own counts, to that tool. Done only once
  // the tools alone are within the units (an expansion walks at most its
  // tool again, kMaxToolRefs times at most); past them the request is
  // refused anyway. A chain of references then nests at most the deepest
  // tool plus every expanded target.
  int64_t own_units = 0;
  int64_t ref_levels = 0;
  for (const ToolCounts& c : counts) {
    own_units = add_saturated(own_units, c.units);
    ref_levels = std::max(ref_levels, c.height);
  }
  if (own_units <= kMaxSchemaUnits) {
    KeyedViewSet expanded_refs;
    for (size_t i = 0; i < counts.size(); ++i) {
      if (counts[i].refs.empty()) continue;
      const Json& parameters = tools[i]["function"]["parameters"];
      for (const std::string_view ref : counts[i].refs) {
        if (!expanded_refs.insert(ref).second) continue;
        const Json* target = ref_target(parameters, ref);
        if (target == nullptr) continue;
        const ToolCounts expanded = ToolWalk(i, tools[i]).walk(*target);
        counts[i].ref_units = add_saturated(counts[i].ref_units, expanded.units);
        counts[i].pairs = add_saturated(counts[i].pairs, expanded.pairs);
        counts[i].patterns = add_saturated(counts[i].patterns, expanded.patterns);
        counts[i].ref_levels = add_saturated(counts[i].ref_levels, expanded.height);
        ref_levels = add_saturated(ref_levels, expanded.height);
      }
    }
  }

  const auto total = [&](auto share) {
    std::vector<int64_t> shares;
    int64_t sum = 0;
    for (const ToolCounts& c : counts) {
      shares.push_back(share(c));
      sum = add_saturated(sum, shares.back());
    }
    return std::make_pair(sum, shares);
  };

  if (const auto [units, shares] = total([](const ToolCounts& c) { return add_saturated(c.units, c.ref_units); });
      units > kMaxSchemaUnits) {
    refuse_sum("their parameters come to " + grouped(units) +
                   " schema units (each value 4, plus 1 for each list or object around it), more than the " +
                   grouped(kMaxSchemaUnits) + " this model's runtime accepts",
               shares, tools);
  }
  if (const auto [pairs, shares] = total([](const ToolCounts& c) { return c.pairs; }); pairs > kMaxPropertyPairs) {
    refuse_sum("their objects come to " + grouped(pairs) +
                   " property pairs (per object, properties squared plus optional properties squared, plus 8 times "
                   "the square of each group of optional names that share a rule name), more than the " +
                   grouped(kMaxPropertyPairs) + " this model's runtime accepts",
               shares, tools);
  }
  if (const auto [bytes, shares] = total([](const ToolCounts& c) { return c.text_bytes; }); bytes > kMaxToolTextBytes) {
    refuse_sum("their texts come to " + over(bytes, "bytes", kMaxToolTextBytes), shares, tools);
  }
  if (const auto [patterns, shares] = total([](const ToolCounts& c) { return c.patterns; }); patterns > kMaxPatterns) {
    refuse_sum("their parameters have " + over(patterns, "patterns", kMaxPatterns), shares, tools);
  }
  if (ref_levels > kMaxSchemaDepth) {
    std::vector<int64_t> shares;
    for (const ToolCounts& c : counts) shares.push_back(c.ref_levels);
    refuse_sum("followed through their $refs, their parameters nest " + grouped(ref_levels) +
                   " levels deep, more than the " + grouped(kMaxSchemaDepth) + " this model's runtime accepts",
               shares, tools);
  }
}

}  // namespace tavllm::gguf
