// Reading one member of a JSON map that may lack it, as a dynamic language's
// map.get(key, default).
#pragma once

#include <utility>

#include "core/json.h"

namespace tavllm {

// A copy of the value under `key`, or `fallback` when `map` has no such key
// (or is not a map at all). A member that is null is returned as null.
inline Json member_or(const Json& map, const char* key, Json fallback) {
  const auto it = map.find(key);
  return it == map.end() ? std::move(fallback) : *it;
}

}  // namespace tavllm
