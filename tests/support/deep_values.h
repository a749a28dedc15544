// Values nested as deep as only a library caller builds them (the HTTP
// reader refuses nesting past 256), and the template operations that walk
// them or leave them alone: for the depth tests of the template engine and
// of render_chat_template.
#pragma once

#include <string>
#include <string_view>

#include "core/json.h"

namespace tavllm::testing {

// [[...[]...]] with `depth` lists, built without recursion (and without
// copies: Json's copy recurses).
inline Json nested_list(int depth) {
  Json value = Json::array();
  for (int i = 1; i < depth; ++i) {
    Json outer = Json::array();
    outer.push_back(std::move(value));
    value = std::move(outer);
  }
  return value;
}

// {"a": {"a": ... {} ...}} with `depth` objects, built likewise.
inline Json nested_object(int depth) {
  Json value = Json::object();
  for (int i = 1; i < depth; ++i) {
    Json outer = Json::object();
    outer["a"] = std::move(value);
    value = std::move(outer);
  }
  return value;
}

// A template operation on a deep value. In `source`, $x stands for an
// expression of the value and $w for one of a value of the same kind that
// holds it one level deeper ([$x] or {'a': $x}). `expected` is the output,
// or nullptr where the operation walks the value to its depth and the
// render ends in "maximum recursion depth exceeded".
struct DeepValueCase {
  const char* name;
  const char* source;
  const char* expected;
};

inline constexpr DeepValueCase kDeepValueCases[] = {
    {"print", "{{ $x }}", nullptr},
    {"string", "{{ $x|string }}", nullptr},
    {"concatenated", "{{ $x ~ '' }}", nullptr},
    {"percent format", "{{ '%s'|format($x) }}", nullptr},
    {"str.format", "{{ '{}'.format($x) }}", nullptr},
    {"joined", "{{ [$x]|join }}", nullptr},
    {"tojson", "{{ $x|tojson }}", nullptr},
    {"tojson indented", "{{ $x|tojson(indent=2) }}", nullptr},
    {"tojson of a list holding it", "{{ [$x]|tojson }}", nullptr},
    // A method call makes the variable the render's own List or Dict: the
    // walks then go through those.
    {"tojson after a method call", "{% set _ = $x.copy() %}{{ $x|tojson }}", nullptr},
    {"print after a method call", "{% set _ = $x.copy() %}{{ $x }}", nullptr},
    {"pprint", "{{ $x|pprint }}", nullptr},
    {"equal", "{{ $x == $w }}", nullptr},
    {"not equal", "{{ $w != $x }}", nullptr},
    {"in", "{{ $x in [$w] }}", nullptr},
    {"sort", "{{ [[$x], [$w]]|sort|length }}", nullptr},
    // (Jinja2 refuses a list or dict here at once, as unhashable; the
    // engine compares them.)
    {"unique", "{{ [$x, $w]|unique|list|length }}", nullptr},
    {"dictsort by value", "{{ {'k': [$x], 'j': [$w]}|dictsort(by='value')|length }}", nullptr},
    {"items printed", "{{ {'k': $x}|items|list }}", nullptr},
    {"dictsort printed", "{{ {'k': $x}|dictsort }}", nullptr},
    // What reads only the outer level renders.
    {"length", "{{ $x|length }}", "1"},
    {"list", "{{ $x|list|length }}", "1"},
    {"items", "{{ {'k': $x}|items|list|length }}", "1"},
    {"dictsort", "{{ {'k': $x}|dictsort|length }}", "1"},
    {"loop", "{% for i in $x %}.{% endfor %}", "."},
    {"identity", "{{ $x == $x }}|{{ $x is defined }}", "True|True"},
    {"ignored", "ok", "ok"},
};

// `source` with $x replaced by `x` and $w by `w`.
inline std::string deep_value_source(std::string_view source, std::string_view x, std::string_view w) {
  std::string out;
  for (size_t i = 0; i < source.size(); ++i) {
    if (source[i] == '$' && i + 1 < source.size() && (source[i + 1] == 'x' || source[i + 1] == 'w')) {
      out += source[i + 1] == 'x' ? x : w;
      ++i;
    } else {
      out += source[i];
    }
  }
  return out;
}

}  // namespace tavllm::testing
