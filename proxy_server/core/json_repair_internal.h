// Internal to the JSON repairer: the tolerant parser and the schema guidance.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "core/json.h"

namespace tavllm::repair_detail {

// Parses the object or array that starts at byte `start` of `text` (which
// must be valid UTF-8, with text[start] '{' or '['), mending what the
// repairer's contract lists. nullopt when nesting exceeds kRepairMaxDepth.
// Single pass; every lookahead ends at the next quote or within a fixed
// distance, so time is linear in the text.
std::optional<Json> parse_lenient(std::string_view text, size_t start);

// Coerces `value` in place where `schema` fixes types (see json_repair.h).
// Never throws: a schema the guidance cannot follow simply guides less.
void apply_schema_guidance(Json& value, const Json& schema);

// The root type a schema fixes: '{' for "object", '[' for "array", 0 otherwise.
char root_container(const Json& schema);

}  // namespace tavllm::repair_detail
