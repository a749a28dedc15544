// Scorer throughput on generated run-record files.
//
//   BM_ScoreTenfold/N    the multiple-choice rule alone, records/s on one core
//   BM_ScoreJsonl*/N     the whole driver (read, score, write, report) on N
//                        records, side by side with Python's per-line
//                        json.loads + json.dumps of the same file, measured in
//                        the same run (scripts/scorer_bench_python.py):
//                          py_cpu_s / py_wall_s   Python's time for the file
//                          cpu_s / wall_s         the scorer's, per iteration
//                          x_python               py_cpu_s / cpu_s
//                          base_rss_MB, peak_rss_MB
//                                                 RSS before one more scoring
//                                                 of the file and the peak RSS
//                                                 during it (the peak is reset
//                                                 first, /proc/self/clear_refs)
//                          file_MB                the file's size
//   BM_ResumeScan/N      the evaluator's resume read of the same quiz file
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "benchmark/evaluator.h"
#include "benchmark/run_record_file.h"
#include "benchmark/scorer.h"
#include "core/log.h"
#include "core/random.h"
#include "cpu_clock.h"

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

// A field of /proc/self/status in MB ("VmRSS", "VmHWM"), or -1.
double status_mb(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1e3;  // in kB
  }
  return -1;
}

// Python's best-of-two CPU and wall seconds for the file, or nothing when
// the script cannot run.
bool python_reference(const std::string& path, double& cpu, double& wall) {
  const std::string command =
      "python3 " TAVLLM_SOURCE_DIR "/scripts/scorer_bench_python.py '" + path + "' 2 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return false;
  const int read = std::fscanf(pipe, "%lf %lf", &cpu, &wall);
  return ::pclose(pipe) == 0 && read == 2;
}

// Scores the file once more with the peak RSS reset first (clear_refs 5);
// false when the peak cannot be reset.
bool peak_rss_of_one_run(const std::string& path, const std::string& out, double& base_mb, double& peak_mb) {
  {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    if (!clear) return false;
  }
  base_mb = status_mb("VmRSS");
  BenchmarkScorer().score_jsonl(path, out);
  peak_mb = status_mb("VmHWM");
  return base_mb >= 0 && peak_mb >= 0;
}

void score_file(benchmark::State& state, Json (*make)(size_t)) {
  tavllm::log::get("benchmark.scorer").set_level(spdlog::level::warn);
  const size_t n = static_cast<size_t>(state.range(0));
  const std::string path = write_file(n, make);
  const std::string out = path + ".scored";
  const BenchmarkScorer scorer;
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    const double c0 = tavllm::bench::cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    const auto w0 = std::chrono::steady_clock::now();
    auto report = scorer.score_jsonl(path, out);
    benchmark::DoNotOptimize(report);
    cpu += tavllm::bench::cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - c0;
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
  state.counters["cpu_s"] = cpu / iterations;
  state.counters["wall_s"] = wall / iterations;
  double py_cpu = 0, py_wall = 0;
  if (python_reference(path, py_cpu, py_wall)) {
    state.counters["py_cpu_s"] = py_cpu;
    state.counters["py_wall_s"] = py_wall;
    state.counters["x_python"] = py_cpu / (cpu / iterations);
  }
  if (double base = 0, peak = 0; peak_rss_of_one_run(path, out, base, peak)) {
    state.counters["base_rss_MB"] = base;
    state.counters["peak_rss_MB"] = peak;
  }
  state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
  std::filesystem::remove(path);
  std::filesystem::remove(out);
}

void BM_ScoreJsonlQuiz(benchmark::State& state) { score_file(state, quiz_record); }
BENCHMARK(BM_ScoreJsonlQuiz)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ScoreJsonlToolCalls(benchmark::State& state) { score_file(state, tool_record); }
BENCHMARK(BM_ScoreJsonlToolCalls)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ResumeScan(benchmark::State& state) {
  tavllm::log::get("benchmark.evaluator").set_level(spdlog::level::warn);
  const size_t n = static_cast<size_t>(state.range(0));
  const std::string path = write_file(n);
  const tavllm::benchmark::BenchmarkEvaluator evaluator;
  for (auto _ : state) {
    auto keys = evaluator._load_completed(path);
    benchmark::DoNotOptimize(keys);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
  std::filesystem::remove(path);
}
BENCHMARK(BM_ResumeScan)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
