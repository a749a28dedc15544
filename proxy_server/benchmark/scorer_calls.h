// Reading the model's tool calls for the tool-call scoring rules (internal
// to the scorer).
#pragma once

#include "core/json.h"

namespace tavllm::benchmark::scorer_calls {

// A map member, or nullptr when `map` is not a map or lacks it.
inline const Json* member(const Json& map, const char* key) {
  if (!map.is_object()) return nullptr;
  const auto it = map.find(key);
  return it == map.end() ? nullptr : &*it;
}

// The "function" map of a tool-call record; a missing, null, empty or
// non-map function (or a call that is not a map) reads as an empty map.
inline const Json& function_of(const Json& call) {
  static const Json* const kEmpty = new Json(Json::object());
  const Json* fn = member(call, "function");
  return fn != nullptr && fn->is_object() && !fn->empty() ? *fn : *kEmpty;
}

// The function's name, "" when absent.
inline const Json& name_of(const Json& function) {
  static const Json* const kEmpty = new Json("");
  const Json* name = member(function, "name");
  return name != nullptr ? *name : *kEmpty;
}

// The function's arguments: absent gives {}, text is decoded as JSON (text
// that is not JSON gives {}), any other value is taken as it is.
inline Json arguments_of(const Json& function) {
  const Json* args = member(function, "arguments");
  if (args == nullptr) return Json::object();
  if (!args->is_string()) return *args;
  auto decoded = try_parse_json(args->get_ref<const std::string&>());
  return decoded ? std::move(*decoded) : Json::object();
}

// The list under `key` of a detail map: absent, null or not a list reads as
// empty.
inline const Json& list_of(const Json& detail, const char* key) {
  static const Json* const kEmpty = new Json(Json::array());
  const Json* v = member(detail, key);
  return v != nullptr && v->is_array() ? *v : *kEmpty;
}

}  // namespace tavllm::benchmark::scorer_calls
