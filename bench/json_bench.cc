// Throughput of the JSON writer and reader on tool-call-sized values and on
// a larger document (the template engine's tojson and processed files).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/json.h"

namespace {

const char* const kToolArguments =
    R"({"location": "San Francisco, CA", "unit": "celsius", "days": [1, 2, 3, 4.5],)"
    R"( "nested": {"q": "héllo wörld \"quoted\" text", "flag": true, "n": null}})";

tavllm::Json document(int items) {
  const tavllm::Json item = tavllm::parse_json(kToolArguments);
  tavllm::Json doc = tavllm::Json::array();
  for (int i = 0; i < items; ++i) doc.push_back(item);
  return doc;
}

void BM_DumpToolArguments(benchmark::State& state) {
  const tavllm::Json value = tavllm::parse_json(kToolArguments);
  for (auto _ : state) benchmark::DoNotOptimize(tavllm::dump_json(value));
}
BENCHMARK(BM_DumpToolArguments);

void BM_DumpDocument(benchmark::State& state) {
  const tavllm::Json doc = document(1000);
  const tavllm::DumpOptions options{.indent = state.range(0) ? std::optional<int>(2) : std::nullopt};
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = tavllm::dump_json(doc, options);
    bytes += text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_DumpDocument)->Arg(0)->Arg(1);

void BM_ParseDocument(benchmark::State& state) {
  const std::string text = tavllm::dump_json(document(1000));
  for (auto _ : state) benchmark::DoNotOptimize(tavllm::parse_json(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseDocument);

void BM_JsonEqualReordered(benchmark::State& state) {
  const tavllm::Json a = document(200);
  tavllm::Json b = tavllm::Json::array();
  for (const auto& item : a) {
    // Same members, reversed order: equality must match keys, not positions.
    std::vector<std::string> keys;
    for (const auto& [key, value] : item.items()) keys.push_back(key);
    tavllm::Json reordered = tavllm::Json::object();
    for (auto k = keys.rbegin(); k != keys.rend(); ++k) reordered[*k] = item.at(*k);
    b.push_back(std::move(reordered));
  }
  for (auto _ : state) benchmark::DoNotOptimize(tavllm::json_equal(a, b));
}
BENCHMARK(BM_JsonEqualReordered);

}  // namespace
