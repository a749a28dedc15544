// The tool-call schema: one JSON Schema (draft-07) describing a valid
// tool-call payload for a request's tools, the object a model writes inside
// one tool-call block.
#pragma once

#include "core/json.h"

namespace tavllm::promptcraft {

// Builds the tool-call schema of `tools`, a list whose elements are tool
// definition maps ({"type", "function": {"name", "parameters", ...}}; a
// missing, null or empty "function" counts as an empty map).
//
// An empty list gives {"type": "object", "properties": {},
// "additionalProperties": false}, which only {} satisfies. Otherwise the
// members are, in this order: "$schema" (the draft-07 meta-schema URI),
// "type": "object", "properties" {"name": {"type": "string", "enum": names},
// "arguments": {"type": "object"}}, "required": ["name", "arguments"],
// "additionalProperties": false, "allOf" (one if/then condition per named
// tool: a payload naming it must have arguments satisfying
// {"$ref": "#/definitions/Tool<i>Params"}) and "definitions" (the parameter
// schemas). i is the tool's 0-based position in `tools`, skipped tools
// included, so keys may have gaps. A tool whose name is falsy (missing,
// null, "", 0, false, empty container) is skipped entirely; other names go
// into "enum" as they stand, repeats included.
//
// Parameter schema of a tool: absent or null parameters give
// {"type": "object", "additionalProperties": false}; a map with "type" is
// copied whole; a map without "type" gives {"type": "object", "properties":
// its "properties" or {}} (its "required" is dropped); any other value gives
// {"type": "object", "properties": {}}. Local references in the copied
// parameters ("#" and "#/...") are rebased under
// "#/definitions/Tool<i>Params", so a tool's own "$defs"/"definitions"
// still resolve inside the combined schema; "enum", "const", "default" and
// "examples" values are data and left alone.
//
// Throws TypeError when `tools` is not a list (null included), when an
// element is not a map, or when a "function" entry is neither empty nor a
// map. The schema is not checked here; see check_schema. Pure and
// thread-safe; returns a new value.
Json tools_to_json_schema(const Json& tools);

}  // namespace tavllm::promptcraft
