// Tool calls read back out of generated text.
//
// A model asked for tools answers a call with a block: "<tool_call>", a JSON
// payload {"name": ..., "arguments": {...}} and "</tool_call>"; the closing
// tag may be missing, and the block then ends at the next "<tool_call>" or at
// the end of the text. Payloads are decoded strictly, validated against
// tools_to_json_schema(tools), and when that fails repaired by the lenient
// JSON repairer (core/json_repair.h) with the schema as its guide and
// validated again. When no block yields a call, Gemma-style tool_code turns
// ("<start_of_turn>tool_code", code, "</start_of_turn>") become calls of one
// tool with the code as the "code" argument.
//
// Text that is not valid UTF-8 is repaired first (ill-formed bytes become
// U+FFFD). Finding blocks and turns is linear in the text, whatever white
// space it holds.
//
// Thread safety: plain functions without shared state; the logger and the
// UUID source are safe for concurrent use.
#pragma once

#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/types.h"

namespace tavllm::promptcraft {

struct ToolCallOptions {
  // Strict mode: a block that is still unusable after repair fails the whole
  // call (earlier calls are not returned) instead of being dropped.
  bool exception = false;
};

// The tool-call records of `text`, in block order; [] when none.
//   - "" gives [] at once (no schema built, nothing logged);
//   - each accepted payload whose name is among tool_names(tools) (or any
//     name when that list is empty) becomes make_tool_call(name, arguments);
//     identical blocks give separate calls;
//   - when that gives nothing, each tool_code turn's trimmed code, empty and
//     repeated codes skipped, becomes a call of "python_exec" when that tool
//     is requested, else of the only requested tool; with another number of
//     requested tools, or no turns, the result is [].
// Logs at debug level on "promptcraft": "Extracting tool calls from text:
// ...", "Parsed tool call - ..." per accepted payload and "Extracted tool
// calls: ..." (these texts are built only when debug is on).
// Throws TypeError when `tools` is neither null nor a list, and for null
// tools with a non-empty text (see tools_to_json_schema); otherwise what
// extract_tool_call_blocks throws.
std::vector<ToolCall> fallback_tool_calls_from_text(std::string_view text, const Json& tools,
                                                    const ToolCallOptions& options = {});

// The accepted payloads of the tool-call blocks of `text`, in block order.
// The schema is built once per call and checked (check_schema) and compiled
// at the first validation only, so a text without blocks never fails on a
// faulty tool schema; the check's outcome holds for every validation.
//
// Per block:
//   1. decode the payload strictly and validate it; accepted when valid;
//   2. on a decoding or validation failure log at debug level "Tool call
//      block failed validation, attempting repair - ...", and for a
//      validation failure also "Json Schema: ..." (debug) and "Failed
//      payload: ..." (warning, the value indented by two);
//   3. repair with the schema as guide, decode, validate; accepted (logged
//      "Successfully repaired tool call block: ..." at debug level) when
//      valid; otherwise dropped, or with `exception`:
//        - SchemaValidationError when the repaired value names a requested
//          tool;
//        - else ValueError "Extracted tool name '<name>' not in available
//          tools" (the name's text form, None when missing) with the
//          SchemaValidationError nested (std::throw_with_nested);
//        - a failure of the repair itself (JsonDecodeError when the repairer
//          finds nothing to repair, or its output does not decode) or of the
//          schema (SchemaError, RegexError) is raised as it is; without
//          `exception` the block is dropped.
// A schema or pattern failure (SchemaError, RegexError) in step 1 ends the
// call in both modes. Throws TypeError for tools that are not a list, null
// included, whatever the text.
std::vector<Json> extract_tool_call_blocks(std::string_view text, const Json& tools = nullptr,
                                           bool exception = false);

// {"id": "call_" + 32 lower-case hex digits of a new random UUID, "type":
// "function", "function": {"name", "arguments": dump_json(arguments)}}: one
// line, ", " and ": " separators, members in the map's order, non-ASCII
// kept. Throws TypeError when `arguments` is not a map.
ToolCall make_tool_call(std::string_view name, const Json& arguments);

}  // namespace tavllm::promptcraft
