// The multi-turn loader's task-file conversion (goal: ten times the tasks
// cost at most eleven times the time) and the tool-source reader for 50
// tool names (goal: a ten times longer source costs at most twelve times
// the time).
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "benchmark/datasets/policy_dialogs.h"
#include "core/files.h"

namespace {

namespace stdfs = std::filesystem;
using tavllm::Json;
using tavllm::datasets::PolicyDialogsDataset;

// Both the tool source and the tasks spell tool i this way, so every action's name matches a tool
// defined in the source.
std::string tool_name(int i) { return "tool_number_" + std::to_string(i); }

// A tool source defining `names` tools, padded with `filler` other
// definitions per tool so the text grows while the names stay the same.
std::string tool_source(int names, int filler) {
  // With filler 0 the class holds only the 50 tools; each extra filler adds one helper before
  // every tool, so the text grows while the tool names stay the same.
  std::string source = "class Tools:\n";
  for (int i = 0; i < names; ++i) {
    for (int f = 0; f < filler; ++f) {
      source += "    def helper_" + std::to_string(i) + "_" + std::to_string(f) +
                "(self, value: int) -> int:\n        \"\"\"A helper.\n\n        Args:\n            value: A value.\n"
                "        \"\"\"\n        return value\n\n";
    }
    source += "    def " + tool_name(i) +
              "(self, order_id: str, items: List[str], note: Optional[str] = None) -> dict:\n"
              "        \"\"\"Does thing " + std::to_string(i) +
              ".\n\n        Args:\n            order_id: The order.\n            items: The items.\n"
              "            note: A note.\n\n        Returns:\n            A result.\n        \"\"\"\n        return {}\n\n";
  }
  return source;
}

Json tasks_of(int count) {
  Json tasks = Json::array();
  for (int t = 0; t < count; ++t) {
    Json actions = Json::array();
    for (int a = 0; a < 6; ++a) {
      // Six actions per task: a from 0 to 5 gives action ids 0_0, 0_1, 1_0, 1_1, 2_0, 2_1, and
      // names tool (t + a) mod 50; for t = 48, a = 5 that is tool_number_3.
      actions.push_back({{"action_id", std::to_string(a / 2) + "_" + std::to_string(a % 2)},
                         {"name", tool_name((t + a) % 50)},
                         {"arguments", {{"order_id", "#W" + std::to_string(t)}, {"items", {"a", "b"}}}}});
    }
    // Task t gets id t and order #Wt, so every task differs while the set of tool names used stays
    // 50.
    tasks.push_back({{"id", std::to_string(t)},
                     {"user_scenario",
                      {{"instructions", {{"reason_for_call", "Change order " + std::to_string(t)}, {"known_info", "x"}}}}},
                     {"evaluation_criteria", {{"actions", actions}, {"reward_basis", {"DB"}}}}});
  }
  return tasks;
}

stdfs::path make_clone() {
  // A fixed path under the temporary directory, so each run overwrites the same clone with a
  // 50-tool source without filler and a 4,000-byte policy.
  const stdfs::path clone = stdfs::temp_directory_path() / "tavllm_policy_bench/dataset_repos/policy-dialogs";
  stdfs::create_directories(clone / "src/tau2/domains/airline");
  stdfs::create_directories(clone / "data/tau2/domains/airline");
  tavllm::fs::write_file_atomic(clone / "src/tau2/domains/airline/tools.py", tool_source(50, 0));
  tavllm::fs::write_file_atomic(clone / "data/tau2/domains/airline/policy.md", std::string(4000, 'p'));
  return clone;
}

void BM_ConvertFromTasks(benchmark::State& state) {
  const stdfs::path clone = make_clone();
  const Json tasks = tasks_of(static_cast<int>(state.range(0)));
  PolicyDialogsDataset loader;
  for (auto _ : state) {
    // Each iteration converts the same tasks against the same clone.
    Json items = loader._convert_from_tasks(tasks, "airline", clone);
    benchmark::DoNotOptimize(items);
  }
  // Items are tasks, so items_per_second of the 100 and 1,000 rows compares cost per task.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ConvertFromTasks)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_ParseDomainTools50(benchmark::State& state) {
  const stdfs::path dir = stdfs::temp_directory_path() / "tavllm_policy_bench";
  stdfs::create_directories(dir);
  // One file per argument, so the rows of 1 and 40 fillers write tools_1.py and tools_40.py and
  // don't overwrite each other.
  const stdfs::path source = dir / ("tools_" + std::to_string(state.range(0)) + ".py");
  tavllm::fs::write_file_atomic(source, tool_source(50, static_cast<int>(state.range(0))));
  // The names (t + a) mod 50 over 50 tasks cover all 50 tools.
  const Json tasks = tasks_of(50);
  for (auto _ : state) {
    Json tools = PolicyDialogsDataset::_parse_domain_tools(source, tasks);
    benchmark::DoNotOptimize(tools);
  }
  // The source's size lets the two rows' times be set against how much longer the text is.
  state.counters["source_bytes"] = static_cast<double>(stdfs::file_size(source));
}
BENCHMARK(BM_ParseDomainTools50)->Arg(1)->Arg(40)->Unit(benchmark::kMillisecond);

}  // namespace
