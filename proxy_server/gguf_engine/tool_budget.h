// What a request's tools may cost llama.cpp's chat code, counted before it
// is handed them.
//
// With tools, common_chat_templates_apply renders every tool's parameters
// with the chat template, builds a parser of tool calls over them and
// converts them into a grammar (json-schema-to-grammar.cpp and the PEG
// builders), grammar or not: its work grows faster than the tools' size.
// Measured on llama.cpp's own templates (gemma-4, Command-R+, MiniMax-M3,
// Qwen2.5, Qwen3-Coder, functionary-v3.2, gpt-oss, Kimi-K3, LFM2, ...):
//   - optional properties of one object: the converter chains them one rule
//     per pair and copies the rest of the list at every step, so their cost
//     grows with the cube of their number (2,000 take 13 s, 20,000 exhaust
//     the stack); names that share a rule name (names without ASCII letters
//     or digits, such as Chinese ones) multiply it by ten;
//   - properties of one object: the PEG builders of the XML formats copy the
//     list of those seen so far at each one (square of their number);
//   - a "type" list: the converter visits the schema once per type, so lists
//     nested in lists multiply (16 levels of two types take 5 s);
//   - nesting: every level copies what it holds, and rule names spell the
//     whole path of property names, so the cost grows with the values times
//     their depth;
//   - tools: each adds rules to one growing parser (1,000 small tools take
//     2 s, 5,000 take 30 s);
//   - "pattern": each copies every rule made so far;
//   - "$ref": each distinct reference copies the tool's whole schema and
//     expands its target, and references chained through their targets
//     recurse (3,000 links exhaust the stack); so does a long property name
//     in an object that allows other properties (about 30,000 bytes).
// Everything else (enum values, anyOf branches, descriptions) costs about as
// much as its size, which the counts below take in.
//
// The limits are sized from the largest real tool sets at hand, with room to
// spare: the Twilio MCP server's default tools (197 tools, 322 KB, one with
// 205 properties, 203 of them optional) and the Notion, GitHub, Firecrawl,
// Kubernetes and Playwright MCP servers' (24 to 26 tools each, nesting 10
// levels, 9 distinct $refs). A set at one of these limits costs llama.cpp's
// chat code up to about half a second of CPU on most of those templates, and
// up to about two on the slowest (Kimi-K3 and functionary-v3.2, whose
// templates call a macro for every value); the Twilio set itself takes up to
// three there (bench/tool_budget_bench.cc).
#pragma once

#include <cstdint>

#include "core/json.h"

namespace tavllm::gguf {

// Tools in one request (OpenAI accepts 128; Twilio's server offers 197).
inline constexpr int64_t kMaxTools = 256;

// Bytes of a function name or of a property name.
inline constexpr int64_t kMaxNameBytes = 1024;

// Properties of one object schema, and of those the optional ones (not in
// its "required" list; "additionalProperties" true or a schema counts as
// one more).
inline constexpr int64_t kMaxObjectProperties = 512;
inline constexpr int64_t kMaxObjectOptionalProperties = 256;

// Per request: the sum over object schemas of properties squared plus
// optional properties squared plus 8 times the square of each group of
// optional properties whose names llama.cpp turns into the same rule name
// (runs of bytes other than ASCII letters, digits and '-' become one '-':
// "a.b" and "a_b" share one, and so do all names without ASCII letters or
// digits), the value a "$ref" names counted as below (Twilio's set:
// 196,417).
inline constexpr int64_t kMaxPropertyPairs = 262144;

// Per request: schema units. Every JSON value in a tool's parameters counts
// 4, plus 1 for each list or object around it, plus 1 for each 256 bytes of
// the property names on its path; a value inside a schema with a "type" list
// counts once per type (lists in lists multiply); and the value a distinct
// local "$ref" text names (in the first tool that holds it) counts once more,
// with all it holds, its properties and patterns too (Twilio's set: 39,803;
// Notion's: 37,729).
inline constexpr int64_t kMaxSchemaUnits = 65536;

// Distinct "$ref" texts in one tool's parameters.
inline constexpr int64_t kMaxToolRefs = 64;

// Per request: bytes of the tools' texts: names, descriptions, keys and
// string values (Twilio's set: 274,872).
inline constexpr int64_t kMaxToolTextBytes = 1048576;

// Per request: "pattern" keywords.
inline constexpr int64_t kMaxPatterns = 256;

// Levels of lists and objects in a tool's parameters, and in all tools
// together when every distinct "$ref" text is followed once (each adds the
// levels of its target).
inline constexpr int64_t kMaxSchemaDepth = 512;

// Checks `tools`, the normalised tool definitions of a request (null, or a
// list of {"type": "function", "function": {"name", "description",
// "parameters"}} maps), against the limits above before any of it reaches
// llama.cpp. Returns when every count is within its limit. Throws
// HttpError(400) otherwise, naming the first limit passed in this order: the
// number of tools; then, tool by tool, a name, the properties and optional
// properties of one object and the depth, naming the first tool that passes
// one ("Invalid 'tools[3]' (function 'get_x'): its parameters have 2,000
// optional properties in one object, more than the 256 this model's runtime
// accepts"); then the request's sums, naming the tool that adds most.
// Entries that are not of that shape are passed over (llama.cpp names their
// fault). Reads `tools` only; the walk is iterative and linear in its size,
// so any nesting is safe. Thread-safe.
void check_tool_budget(const Json& tools);

}  // namespace tavllm::gguf
