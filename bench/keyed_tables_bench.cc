// The tables whose keys come from outside, fed ordinary keys and keys that
// all share one value of libstdc++'s unkeyed std::hash (16 bytes each, made
// by running the hash backwards over its last block: support/std_hash_keys.h),
// side by side: each place's CPU time and the steps its keyed tables took
// (keyed_table_steps(): digests, key comparisons, slots probed), per key.
// Under the keyed hash a place costs the same for both; under an unkeyed one
// the chosen rows took about n^2 / 2 steps. Rows whose place bounds its input
// run at that bound (stop texts: kMaxStopSequences; the repairer: 50,000
// keys, under its 4 MiB). Counters are of the last of three runs.
// Run with --benchmark_filter to pick rows.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/json_repair.h"
#include "core/json_schema.h"
#include "core/keyed_hash.h"
#include "cpu_clock.h"
#include "promptcraft/stops.h"
#include "promptcraft/tool_hooks.h"
#include "result_hooks/short_links.h"
#include "support/std_hash_keys.h"

namespace {

using tavllm::Json;

constexpr size_t kKeys = 100'000;
// The repairer reads at most 4 MiB (kRepairMaxInputBytes).
constexpr size_t kRepairKeys = 50'000;

const std::vector<std::string>& keys(bool chosen) {
  static const std::vector<std::string> ordinary = tavllm::testing::ordinary_texts(kKeys);
  static const std::vector<std::string> aimed = tavllm::testing::texts_sharing_std_hash(kKeys, tavllm::testing::KeyBytes::kAscii);
  return chosen ? aimed : ordinary;
}

std::string object_text(const std::vector<std::string>& names, std::string_view value) {
  std::string out = "{";
  for (const std::string& name : names) {
    if (out.size() > 1) out += ", ";
    tavllm::append_json_string(out, name);
    out += ": ";
    out += value;
  }
  return out + "}";
}

std::string list_text(const std::vector<std::string>& names) {
  std::string out = "[";
  for (const std::string& name : names) {
    if (out.size() > 1) out += ", ";
    tavllm::append_json_string(out, name);
  }
  return out + "]";
}

// A place: prepare() builds its input from the keys once; run() is timed.
struct Place {
  const char* name;
  size_t keys = kKeys;
  std::function<std::function<void()>(const std::vector<std::string>& keys)> prepare;
};

const std::vector<Place>& places() {
  static const std::vector<Place> value = {
      {.name = "json_reader_object",
       .prepare =
           [](const std::vector<std::string>& k) {
             return [text = object_text(k, "0")] { benchmark::DoNotOptimize(tavllm::parse_json(text)); };
           }},
      {.name = "json_repair_object_unclosed",
       .keys = kRepairKeys,
       .prepare =
           [](const std::vector<std::string>& k) {
             std::string text = object_text(k, "0");
             text.pop_back();
             return [text] { benchmark::DoNotOptimize(tavllm::repair_json(text)); };
           }},
      {.name = "schema_properties_and_required",
       .prepare =
           [](const std::vector<std::string>& k) {
             const Json schema = tavllm::parse_json(R"({"properties": )" + object_text(k, "{}") +
                                                    R"(, "required": )" + list_text(k) + "}");
             const Json value = tavllm::parse_json(object_text(k, "0"));
             return [schema, value] {
               benchmark::DoNotOptimize(tavllm::JsonSchema::compile(schema).validate(value).valid);
             };
           }},
      {.name = "schema_unique_items_of_texts",
       .prepare =
           [](const std::vector<std::string>& k) {
             const Json list = tavllm::parse_json(list_text(k));
             return [list, schema = std::make_shared<tavllm::JsonSchema>(
                               tavllm::JsonSchema::compile(tavllm::parse_json(R"({"uniqueItems": true})")))] {
               benchmark::DoNotOptimize(schema->validate(list).valid);
             };
           }},
      {.name = "repair_guide_closed_object",
       .keys = kRepairKeys,
       .prepare =
           [](const std::vector<std::string>& k) {
             const Json schema = tavllm::parse_json(R"({"type": "object", "properties": )" +
                                                    object_text(k, R"({"type": "integer"})") +
                                                    R"(, "additionalProperties": false})");
             std::string text = object_text(k, "\"1\"");
             text.pop_back();
             return [schema, text] { benchmark::DoNotOptimize(tavllm::repair_json(text, &schema)); };
           }},
      {.name = "stop_texts_merged",
       .keys = tavllm::promptcraft::kMaxStopSequences,
       .prepare =
           [](const std::vector<std::string>& k) {
             return [k] { benchmark::DoNotOptimize(tavllm::promptcraft::merge_stop_sequences({}, k)); };
           }},
      {.name = "tool_call_ids_hooked",
       .prepare =
           [](const std::vector<std::string>& k) {
             Json calls = Json::array();
             std::vector<tavllm::ChatMessage> messages;
             for (const std::string& id : k) {
               calls.push_back({{"id", id}, {"type", "function"}, {"function", {{"name", "a_tool"}}}});
             }
             messages.push_back(tavllm::ChatMessage{.role = "assistant", .tool_calls = calls});
             for (const std::string& id : k) {
               messages.push_back(tavllm::ChatMessage{.role = "tool", .content = std::string("x"), .tool_call_id = id});
             }
             return [messages] {
               std::vector<tavllm::ChatMessage> copy = messages;
               tavllm::promptcraft::apply_tool_hooks(copy, "KeyedTablesBench/1.0", "qwen");
             };
           }},
      {.name = "short_link_codes",
       .prepare =
           [](const std::vector<std::string>& k) {
             // URL n gets code n: codes as a tool's output could make them.
             tavllm::result_hooks::set_short_code_function_for_testing(
                 [k](std::string_view url, unsigned) { return k[std::stoul(std::string(url.substr(url.rfind('/') + 1)))]; });
             static int rows = 0;  // each row its own URLs
             const std::string base = "https://row" + std::to_string(++rows) + ".example/";
             return [base, n = k.size()] {
               for (size_t i = 0; i < n; ++i) benchmark::DoNotOptimize(tavllm::result_hooks::encode_url(base + std::to_string(i)));
             };
           }},
  };
  return value;
}

void BM_KeyedTable(benchmark::State& state, const Place* place, bool chosen) {
  std::vector<std::string> k = keys(chosen);
  k.resize(place->keys);
  const std::function<void()> run = place->prepare(k);
  for (auto _ : state) {
    const uint64_t steps = tavllm::keyed_table_steps();
    const double start = tavllm::bench::cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    run();
    state.counters["cpu_s"] = tavllm::bench::cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - start;
    state.counters["steps_per_key"] =
        static_cast<double>(tavllm::keyed_table_steps() - steps) / static_cast<double>(place->keys);
  }
  state.counters["keys"] = static_cast<double>(place->keys);
}

const bool kRegistered = [] {
  for (const Place& place : places()) {
    for (const bool chosen : {false, true}) {
      benchmark::RegisterBenchmark((std::string(place.name) + (chosen ? "/chosen" : "/ordinary")).c_str(),
                                   BM_KeyedTable, &place, chosen)
          ->Iterations(3)
          ->Unit(benchmark::kMillisecond);
    }
  }
  return true;
}();

}  // namespace
