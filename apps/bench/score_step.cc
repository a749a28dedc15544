// `tavllm bench score`: the score report of a run-record file, as tables.
#include <string>

#include "bench/score_table.h"
#include "bench/steps.h"
#include "benchmark/scorer.h"
#include "cli/run_cli.h"
#include "core/files.h"

namespace tavllm::app::bench {

int score_step(const ScoreArgs& args, const BenchConsole& console) {
  std::ostream& out = console.out_stream();
  // The scorer's own default place, named here so that it can be printed.
  const std::string output =
      args.out.empty() ? fs::join(fs::parent(args.input), fs::stem(args.input) + "_scored.jsonl") : args.out;
  const benchmark::BenchmarkScoreReport report = benchmark::BenchmarkScorer().score_jsonl(args.input, output);
  if (report.scores.empty()) throw CommandError(args.input + " holds no run records; nothing was scored");
  out << format_score_report(report) << "\nScored records: " << output << "\n" << std::flush;
  return kExitOk;
}

}  // namespace tavllm::app::bench
