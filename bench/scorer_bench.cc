// Scorer throughput on generated run-record files.
//
//   BM_ScoreTenfold/N   the multiple-choice rule alone, records/s on one core
//   BM_ScoreJsonl*/N    the whole driver (read, score, write, report) on N records
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "benchmark/run_record_file.h"
#include "benchmark/scorer.h"
#include "core/random.h"

namespace {

using tavllm::Json;
using tavllm::benchmark::BenchmarkRunRecord;
using tavllm::benchmark::BenchmarkScorer;

// Replies of a few hundred characters that end in each step of the cascade.
std::string quiz_reply(size_t i) {
  static const char* const kEndings[] = {
      "Therefore, the answer is B.",
      "After checking each option, Final Answer: **C**",
      "So I choose D because it fits best.",
      "The result is \\boxed{E}",
      "Between the two remaining I pick **F**",
      "A. first idea\nB. second idea\nG. the one that holds",
      "H",
      "Considering all of it, maybe j is right",
      "None of these seem right to me.",
  };
  const char* letters = "ABCDEFGHIJ";
  std::string reply = "Let me think about this question carefully. The options describe several cases ";
  reply += "and we need to weigh each of them against the facts given in the problem statement. ";
  reply += "Option ";  // no letter follows: the marker does not match
  reply += "numbers, dates and names are compared one by one, step by step, until one remains. ";
  reply += std::string("Looking at ") + letters[i % 10] + "1 and the rest. ";
  if (i % 9 == 6) return std::string(1, letters[i % 10]);  // a lone letter
  reply += kEndings[i % 9];
  return reply;
}

Json quiz_record(size_t i) {
  BenchmarkRunRecord r;
  r.entry_index = static_cast<int64_t>(i);
  r.model_type = "bench-model";
  r.dataset = i % 2 ? "quiz" : "tenfold";
  r.item_id = "quiz_bench_" + std::to_string(i);
  r.response_text = quiz_reply(i);
  r.latency_ms = 100.0 + static_cast<double>(i % 50);
  r.score_detail = Json::object({{"ground_truth", std::string(1, "ABCDEFGHIJ"[i % 7])},
                                 {"subject", "subject_" + std::to_string(i % 57)},
                                 {"options", Json::object({{"A", "first"}, {"B", "second"}})}});
  r.timestamp = "2026-01-02T03:04:05.123456+00:00";
  return r;
}

// Two calls of five arguments each, half of the records with the arguments
// as JSON text, half as decoded maps; the expected calls in the other order.
Json tool_record(size_t i) {
  BenchmarkRunRecord r;
  r.entry_index = static_cast<int64_t>(i);
  r.model_type = "bench-model";
  r.item_id = "tool_bench_" + std::to_string(i / 3);
  r.latency_ms = 250.0;
  Json calls = Json::array();
  Json expected = Json::array();
  for (int c = 0; c < 2; ++c) {
    const Json args = Json::object({{"city", c ? "Paris" : "Berlin"},
                                    {"days", 3 + c},
                                    {"unit", "celsius"},
                                    {"ratio", 0.25 * (c + 1)},
                                    {"flags", Json::array({"a", "b"})}});
    const Json expected_args = Json::object({{"city", Json::array({c ? "paris" : "berlin", "x"})},
                                             {"days", std::to_string(3 + c)},
                                             {"unit", Json::array({"celsius", ""})},
                                             {"ratio", 0.25 * (c + 1)},
                                             {"flags", Json::array({Json::array({"a", "b"})})}});
    const std::string name = c ? "get_forecast" : "get_weather";
    calls.push_back(Json::object({{"id", "call_" + std::to_string(c)},
                                  {"type", "function"},
                                  {"function", Json::object({{"name", name},
                                                             {"arguments", i % 2 ? Json(tavllm::dump_json(args)) : args}})}}));
    expected.insert(expected.begin(), Json::object({{"name", name}, {"arguments", expected_args}}));
  }
  r.response_tool_calls = calls;
  r.actual_has_tool_calls = true;
  r.tool_call_count = 2;
  if (i % 2) {
    r.dataset = "fncall";
    r.score_detail = Json::object({{"category", "parallel"}, {"expected_tool_calls", expected}});
  } else {
    r.dataset = "policy_dialogs";
    r.expected_tool_name = "get_weather";
    r.score_detail = Json::object({{"domain", "airline"},
                                   {"turn_index", static_cast<int64_t>(i % 3)},
                                   {"total_turns", 3},
                                   {"expected_tool_name", "get_weather"},
                                   {"expected_tool_arguments", nullptr},
                                   {"all_expected_actions", expected},
                                   {"reward_basis", Json::array({"ACTION"})}});
  }
  r.timestamp = "2026-01-02T03:04:05.123456+00:00";
  return r;
}

std::string write_file(size_t n, Json (*make)(size_t) = quiz_record) {
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("tavllm_scorer_bench." + std::to_string(::getpid()) + "." + std::to_string(n) +
                             (make == quiz_record ? ".quiz" : ".tools") + ".jsonl"))
                               .string();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (size_t i = 0; i < n; ++i) out << tavllm::benchmark::run_record_line(make(i));
  return path;
}

void BM_ScoreTenfold(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<BenchmarkRunRecord> records;
  records.reserve(n);
  for (size_t i = 0; i < n; ++i) records.push_back(quiz_record(i).get<BenchmarkRunRecord>());
  const BenchmarkScorer scorer;
  for (auto _ : state) {
    for (auto& r : records) scorer._score_tenfold(r);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_ScoreTenfold)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_ScoreJsonlQuiz(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const std::string path = write_file(n);
  const std::string out = path + ".scored";
  const BenchmarkScorer scorer;
  for (auto _ : state) {
    auto report = scorer.score_jsonl(path, out);
    benchmark::DoNotOptimize(report);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
  std::filesystem::remove(path);
  std::filesystem::remove(out);
}
BENCHMARK(BM_ScoreJsonlQuiz)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ScoreJsonlToolCalls(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const std::string path = write_file(n, tool_record);
  const std::string out = path + ".scored";
  const BenchmarkScorer scorer;
  for (auto _ : state) {
    auto report = scorer.score_jsonl(path, out);
    benchmark::DoNotOptimize(report);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
  std::filesystem::remove(path);
  std::filesystem::remove(out);
}
BENCHMARK(BM_ScoreJsonlToolCalls)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
