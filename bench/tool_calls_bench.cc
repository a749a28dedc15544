// Reading tool calls out of an answer: prose with three <tool_call> blocks for
// two tools, one of them broken so that it goes through repair. 20 KB and
// 200 KB of prose around the same blocks; the 200 KB answer may take at most
// 12 times as long as the 20 KB one.
#include <benchmark/benchmark.h>

#include <string>

#include "core/json.h"
#include "promptcraft/tool_calls.h"

namespace {

using tavllm::Json;

const Json& bench_tools() {
  static const Json kTools = tavllm::parse_json(R"([
    {"type": "function", "function": {"name": "read_file", "description": "Read a file",
      "parameters": {"type": "object", "properties": {"path": {"type": "string"},
        "limit": {"type": "integer"}}, "required": ["path"]}}},
    {"type": "function", "function": {"name": "web_search", "description": "Search the web",
      "parameters": {"type": "object", "properties": {"query": {"type": "string"},
        "top_k": {"type": "integer", "minimum": 1}}, "required": ["query"]}}}
  ])");
  return kTools;
}

// About `bytes` bytes of paragraphs of ordinary prose.
std::string prose(size_t bytes) {
  static const char* const kSentences[] = {
      "The configuration file lists every model directory the server knows about. ",
      "Before answering, I looked at the logs from the last run and at the notes you shared. ",
      "Timings vary with the prompt length, so the numbers below are averages over ten runs. ",
      "If the cache is cold, the first request is slower; later ones reuse the loaded weights.\n",
      "Here is what I found, step by step, with the places where I am not sure.\n\n",
  };
  std::string out;
  for (size_t i = 0; out.size() < bytes; ++i) out += kSentences[i % 5];
  out.resize(bytes);
  return out;
}

// Four equal stretches of prose with a block after each of the first three.
std::string answer(size_t prose_bytes) {
  const std::string part = prose(prose_bytes / 4);
  return part + "\n<tool_call>\n{\"name\": \"read_file\", \"arguments\": {\"path\": \"logs/run-17.txt\", \"limit\": 200}}\n</tool_call>\n" +
         part + "\n<tool_call>{\"name\": \"web_search\", \"arguments\": {\"query\": \"npu kv cache reuse\", \"top_k\": 3}}</tool_call>\n" +
         part + "\n<tool_call>\n{'name': 'read_file', 'arguments': {'path': 'notes/todo.md', 'limit': '50',},}\n</tool_call>\n" +
         part;
}

void BM_FallbackToolCalls(benchmark::State& state) {
  const std::string text = answer(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto calls = tavllm::promptcraft::fallback_tool_calls_from_text(text, bench_tools());
    if (calls.size() != 3) state.SkipWithError("expected three calls");
    benchmark::DoNotOptimize(calls);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_FallbackToolCalls)->Arg(20 * 1024)->Arg(200 * 1024)->Unit(benchmark::kMicrosecond);

}  // namespace
