// Validating a 10 KB tool-call payload against a tool-call schema.
#include <benchmark/benchmark.h>

#include <string>

#include "core/json.h"
#include "core/json_schema.h"

namespace {

using tavllm::Json;

// Builds a draft-07 tool-call schema where allOf picks the arguments schema from "name":
// "write_file" goes through $ref to Tool0Params, "search" to Tool1Params. Tool0Params uses
// pattern, maxLength, enum, minimum and uniqueItems, so one validation of a write_file call
// exercises each of them.
Json bench_schema() {
  return tavllm::parse_json(R"({
    "$schema": "http://json-schema.org/draft-07/schema#",
    "type": "object",
    "properties": {"name": {"type": "string", "enum": ["write_file", "search"]},
                   "arguments": {"type": "object"}},
    "required": ["name", "arguments"],
    "additionalProperties": false,
    "allOf": [
      {"if": {"properties": {"name": {"const": "write_file"}}},
       "then": {"properties": {"arguments": {"$ref": "#/definitions/Tool0Params"}}}},
      {"if": {"properties": {"name": {"const": "search"}}},
       "then": {"properties": {"arguments": {"$ref": "#/definitions/Tool1Params"}}}}],
    "definitions": {
      "Tool0Params": {"type": "object",
        "properties": {"path": {"type": "string", "pattern": "^[\\w./-]+$"},
                       "lines": {"type": "array", "items": {"type": "string", "maxLength": 200}},
                       "mode": {"type": "string", "enum": ["w", "a"]},
                       "tags": {"type": "array", "items": {"type": "integer", "minimum": 0}, "uniqueItems": true}},
        "required": ["path", "lines"], "additionalProperties": false},
      "Tool1Params": {"type": "object", "properties": {"query": {"type": "string"}}}}
  })");
}

// About 10 KB of JSON text.
Json bench_payload() {
  Json lines = Json::array();
  // Each line is under 40 bytes of JSON, with a two-byte é; the 200 of them make up most of the
  // payload.
  for (int i = 0; i < 200; ++i) lines.push_back("line " + std::to_string(i) + " of the file, some text é");
  Json tags = Json::array();
  // Forty distinct non-negative integers, so tags pass both minimum 0 and uniqueItems.
  for (int i = 0; i < 40; ++i) tags.push_back(i);
  return Json{{"name", "write_file"},
              {"arguments", {{"path", "src/out/file.txt"}, {"lines", lines}, {"mode", "w"}, {"tags", tags}}}};
}

void BM_ValidateToolCall10KB(benchmark::State& state) {
  Json schema_json = bench_schema();
  // Compiled once before the loop, so only validate() is timed.
  tavllm::JsonSchema schema = tavllm::JsonSchema::compile(schema_json);
  Json payload = bench_payload();
  // The label reports the serialized size, showing how near the payload is to 10 KB.
  state.SetLabel(std::to_string(tavllm::dump_json(payload).size()) + " bytes");
  for (auto _ : state) {
    auto r = schema.validate(payload);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ValidateToolCall10KB);

// The caller's full path: meta-check, compile and validate once.
void BM_CheckCompileValidateToolCall10KB(benchmark::State& state) {
  Json schema_json = bench_schema();
  Json payload = bench_payload();
  for (auto _ : state) {
    // Meta-check, compile and validate all sit inside the loop, so each iteration pays the whole
    // path.
    tavllm::check_schema(schema_json);
    auto r = tavllm::JsonSchema::compile(schema_json).validate(payload);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CheckCompileValidateToolCall10KB);

// uniqueItems over n distinct integers; jsonschema's time on this machine:
// scripts/json_bench_python.py.
void BM_UniqueItems(benchmark::State& state) {
  // A schema holding only uniqueItems, so the time measured is the duplicate check over the n
  // items.
  tavllm::JsonSchema schema = tavllm::JsonSchema::compile(tavllm::parse_json(R"({"uniqueItems": true})"));
  Json items = Json::array();
  for (int64_t i = 0; i < state.range(0); ++i) items.push_back(i);
  for (auto _ : state) {
    auto r = schema.validate(items);
    // Items 0 to n-1 are all distinct, so an invalid result marks the row as an error rather than
    // timing a wrong answer.
    if (!r.valid) state.SkipWithError("not unique");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_UniqueItems)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

// "required" names checked against an object of as many members.
void BM_RequiredMembers(benchmark::State& state) {
  Json required = Json::array();
  std::string text = "{";
  for (int64_t i = 0; i < state.range(0); ++i) {
    required.push_back("key_" + std::to_string(i));
    // For n = 3 this builds {"key_0": 1, "key_1": 1, "key_2": 1 and the brace is closed at parse;
    // every required name is present, so validation checks all n names against n members.
    text += (i ? ", \"key_" : "\"key_") + std::to_string(i) + "\": 1";
  }
  tavllm::JsonSchema schema = tavllm::JsonSchema::compile(Json{{"required", required}});
  const Json value = tavllm::parse_json(text + "}");
  for (auto _ : state) benchmark::DoNotOptimize(schema.validate(value));
}
BENCHMARK(BM_RequiredMembers)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMicrosecond);

}  // namespace
