// Repairing a broken tool-call payload: 10 KB, and 10 KB vs 100 KB to show
// that time grows linearly with the input (100 KB may take at most 15 times
// as long as 10 KB).
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <utility>

#include "core/json.h"
#include "core/json_repair.h"
#include "json_documents.h"

namespace {

using tavllm::Json;

Json guide_schema() {
  return tavllm::parse_json(R"({"type": "object",
    "properties": {"name": {"type": "string"}, "arguments": {"type": "object"}},
    "required": ["name", "arguments"], "additionalProperties": false,
    "allOf": [{"if": {"properties": {"name": {"const": "write_file"}}},
               "then": {"properties": {"arguments": {"$ref": "#/definitions/Tool0Params"}}}}],
    "definitions": {"Tool0Params": {"type": "object", "properties": {
      "path": {"type": "string"}, "append": {"type": "boolean"},
      "lines": {"type": "array", "items": {"type": "object", "properties": {
        "n": {"type": "integer"}, "text": {"type": "string"}, "done": {"type": "boolean"}}}}}}}})");
}

// A payload of about `bytes` bytes with the faults models make: prose and a
// fence, single quotes, unquoted keys, Python literals, raw line breaks and
// unescaped quotes in strings, comments, trailing commas, numbers as text,
// and a cut-off end.
std::string broken_payload(size_t bytes) {
  std::string s = "Sure, here it is:\n```json\n{'name': 'write_file', arguments: {path: \"out/a.txt\", "
                  "'append': \"True\", // keep\n 'lines': [";
  for (int i = 0; s.size() < bytes; ++i) {
    s += "{n: \"" + std::to_string(i) + "\", 'text': \"say \"hi\" to ";
    s += "él\nnext\", done: False, },  # item\n";
  }
  s += "{n: 1, 'text': \"cut off he";
  return s;
}

void repair_bench(benchmark::State& state) {
  Json schema = guide_schema();
  std::string text = broken_payload(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto out = tavllm::repair_json(text, &schema);
    if (!out) state.SkipWithError("repair failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(repair_bench)->Name("BM_RepairToolCall")->Arg(10 * 1024)->Arg(100 * 1024)->Arg(1000 * 1024);

// Repairs `start` followed by `piece` repeated up to state.range(0) bytes.
void repair_storm(benchmark::State& state, std::string start, std::string_view piece) {
  std::string text = std::move(start);
  while (text.size() < static_cast<size_t>(state.range(0))) text += piece;
  for (auto _ : state) {
    auto out = tavllm::repair_json(text);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

// Adversarial text: many unescaped quotes followed by commas inside one
// string, the case that makes naive look-ahead quadratic.
void BM_RepairQuoteStorm(benchmark::State& state) { repair_storm(state, "{\"a\": \"", "x\", 'y\", \"z "); }
BENCHMARK(BM_RepairQuoteStorm)->Arg(10 * 1024)->Arg(100 * 1024);

// The same inside a list, with what follows each quote looking like the next
// item until its last byte: a number before text, an object whose key has
// no colon, a list starting with a word.
void BM_RepairListQuoteStorm(benchmark::State& state) {
  repair_storm(state, "[\"", "x\" 12 a\" {\"k\" b\" [sic\" null c ");
}
BENCHMARK(BM_RepairListQuoteStorm)->Arg(10 * 1024)->Arg(100 * 1024);

// One object with many members: 10x the members must cost at most 12x the time.
void BM_RepairObjectMembers(benchmark::State& state) {
  const std::string text = tavllm::bench::object_text(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(tavllm::repair_json(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RepairObjectMembers)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// The same with a closed schema as guide: every key is checked for renaming.
void BM_RepairGuidedObjectMembers(benchmark::State& state) {
  const Json schema = tavllm::parse_json(
      R"({"type": "object", "properties": {"KEY_7": {"type": "integer"}, "name": {}}, "additionalProperties": false})");
  const std::string text = tavllm::bench::object_text(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(tavllm::repair_json(text, &schema));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RepairGuidedObjectMembers)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace
