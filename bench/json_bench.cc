// Throughput of the JSON writer and reader on tool-call-sized values and on
// a larger document (the template engine's tojson and processed files).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/json.h"
#include "json_documents.h"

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

// The reader side by side with nlohmann's own parser on the same text:
// a 1.2 MB chat request and a 10 MB array of numbers. Python's json.loads on
// the same documents: scripts/json_bench_python.py.
std::string bench_text(int which) {
  return which == 0 ? tavllm::dump_json(tavllm::bench::chat_request(1'200'000))
                    : tavllm::dump_json(tavllm::bench::number_array(750'000));
}

void BM_ParseLarge(benchmark::State& state) {
  const std::string text = bench_text(static_cast<int>(state.range(0)));
  state.SetLabel(std::to_string(text.size()) + " bytes");
  for (auto _ : state) benchmark::DoNotOptimize(tavllm::parse_json(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseLarge)->ArgName("chat0_numbers1")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_NlohmannParseLarge(benchmark::State& state) {
  const std::string text = bench_text(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(tavllm::Json::parse(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParseLarge)->ArgName("chat0_numbers1")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// One object with many members: 10x the members must cost at most 12x the time.
void BM_ParseObjectMembers(benchmark::State& state) {
  const std::string text = tavllm::bench::object_text(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(tavllm::parse_json(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseObjectMembers)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// Writing a float-heavy document, side by side with nlohmann's dump (which
// writes other bytes for floats, but the same amount of work).
void BM_DumpNumbers(benchmark::State& state) {
  const tavllm::Json doc = tavllm::bench::number_array(200'000);
  for (auto _ : state) benchmark::DoNotOptimize(tavllm::dump_json(doc));
}
BENCHMARK(BM_DumpNumbers)->Unit(benchmark::kMillisecond);

void BM_NlohmannDumpNumbers(benchmark::State& state) {
  const tavllm::Json doc = tavllm::bench::number_array(200'000);
  for (auto _ : state) benchmark::DoNotOptimize(doc.dump());
}
BENCHMARK(BM_NlohmannDumpNumbers)->Unit(benchmark::kMillisecond);

}  // namespace
