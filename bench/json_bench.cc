// Throughput of the JSON writer and reader on tool-call-sized values and on
// a larger document (the template engine's tojson and processed files).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <rapidjson/document.h>
#include <simdjson.h>

#include "core/json.h"
#include "core/text.h"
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
// a 1.2 MB chat request (0: mostly ASCII; 2: multilingual) and a 10 MB array
// of numbers (1). Python's json.loads on the same documents:
// scripts/json_bench_python.py.
std::string bench_text(int which) {
  switch (which) {
    case 0: return tavllm::dump_json(tavllm::bench::chat_request(1'200'000));
    case 1: return tavllm::dump_json(tavllm::bench::number_array(750'000));
    default: return tavllm::dump_json(tavllm::bench::multilingual_chat_request(1'200'000));
  }
}

void BM_ParseLarge(benchmark::State& state) {
  const std::string text = bench_text(static_cast<int>(state.range(0)));
  state.SetLabel(std::to_string(text.size()) + " bytes");
  for (auto _ : state) benchmark::DoNotOptimize(tavllm::parse_json(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseLarge)->ArgName("chat0_numbers1_multilingual2")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_NlohmannParseLarge(benchmark::State& state) {
  const std::string text = bench_text(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(tavllm::Json::parse(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParseLarge)->ArgName("chat0_numbers1_multilingual2")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// Other readers on the two chat documents (0: mostly ASCII, 2: multilingual):
// RapidJSON's DOM alone, RapidJSON's DOM turned into the same Json tree that
// parse_json builds, and simdjson's DOM (its parser reused, as it is meant to
// be). None of them checks what parse_json checks beyond the grammar.
tavllm::Json to_json(const rapidjson::Value& v) {
  switch (v.GetType()) {
    case rapidjson::kNullType: return nullptr;
    case rapidjson::kFalseType: return false;
    case rapidjson::kTrueType: return true;
    case rapidjson::kStringType: return std::string(v.GetString(), v.GetStringLength());
    case rapidjson::kNumberType:
      if (v.IsUint64()) return v.GetUint64();
      if (v.IsInt64()) return v.GetInt64();
      return v.GetDouble();
    case rapidjson::kArrayType: {
      tavllm::Json a = tavllm::Json::array();
      auto& items = a.get_ref<tavllm::Json::array_t&>();
      items.reserve(v.Size());
      for (const auto& item : v.GetArray()) items.push_back(to_json(item));
      return a;
    }
    case rapidjson::kObjectType: {
      tavllm::Json o = tavllm::Json::object();
      auto& members = o.get_ref<tavllm::Json::object_t&>();
      members.reserve(v.MemberCount());
      for (const auto& m : v.GetObject()) {
        members.emplace_back(std::string(m.name.GetString(), m.name.GetStringLength()), to_json(m.value));
      }
      return o;
    }
  }
  return nullptr;
}

void BM_RapidJsonDomChat(benchmark::State& state) {
  const std::string text = bench_text(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    rapidjson::Document d;
    d.Parse(text.data(), text.size());
    benchmark::DoNotOptimize(d.HasParseError());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RapidJsonDomChat)->ArgName("chat0_multilingual2")->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_RapidJsonDomToJsonChat(benchmark::State& state) {
  const std::string text = bench_text(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    rapidjson::Document d;
    d.Parse(text.data(), text.size());
    benchmark::DoNotOptimize(to_json(d));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RapidJsonDomToJsonChat)->ArgName("chat0_multilingual2")->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_SimdjsonDomChat(benchmark::State& state) {
  const simdjson::padded_string text(bench_text(static_cast<int>(state.range(0))));
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element root;
    const auto error = parser.parse(text).get(root);
    benchmark::DoNotOptimize(error);
    if (error) state.SkipWithError("simdjson refused the document");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SimdjsonDomChat)->ArgName("chat0_multilingual2")->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond);

// The reader's whole-text UTF-8 check (text::is_valid_utf8, the same) on the
// multilingual chat request.
void BM_ValidateUtf8Multilingual(benchmark::State& state) {
  const std::string text = bench_text(2);
  for (auto _ : state) benchmark::DoNotOptimize(tavllm::text::is_valid_utf8(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ValidateUtf8Multilingual)->Unit(benchmark::kMicrosecond);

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
