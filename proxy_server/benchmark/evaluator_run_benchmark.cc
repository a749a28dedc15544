/*
 * Runs a dataset once through the cloud runner into a run-record file. Unless skip_cloud is set,
 * it loads the cloud config from YAML, builds the runner with the given factory or the default
 * one, and logs the model name with a redacted base URL. It then evaluates with one repeat and
 * returns the runs written. With skip_cloud, the evaluator has no runner and writes no records.
 */
#include "benchmark/evaluator.h"
#include "benchmark/evaluator_messages.h"
#include "benchmark/run_benchmark.h"
#include "benchmark/runners.h"
#include "core/errors.h"
#include "core/format.h"
#include "core/log.h"

namespace tavllm::benchmark {

int64_t run_benchmark(const std::string& dataset_name, const Json& items, const std::string& output_jsonl,
                      const RunBenchmarkOptions& options) {
  // Checked before any config is read or runner built.
  if (!items.is_array()) throw argument_type_error("items", "list", kind_name(items));
  std::shared_ptr<BenchmarkRunner> cloud_runner;
  if (!options.skip_cloud) {
    const CloudApiConfig config = CloudApiConfig::from_yaml(options.cloud_config_path);
    cloud_runner = options.runner_factory ? options.runner_factory(config) : create_benchmark_cloud_runner(config);
    if (!cloud_runner) throw ValueError("The runner factory made no runner");
    // The address is logged without user-info and query, which may carry secrets.
    log::get("benchmark.evaluator")
        .info("{}", format_text(evaluator_messages::kMsgCloudRunner,
                                {cloud_runner->model_name().c_str(), log::redact_url(config.base_url).c_str()}));
  }
  // The local runner is left empty, and progress_interval keeps its default of 20.
  BenchmarkEvaluator evaluator(EvaluatorSettings{.cloud_runner = cloud_runner,
                                                 .n_repeat = 1,
                                                 .save_responses = options.save_responses,
                                                 .max_tokens = options.max_tokens,
                                                 .out = options.out,
                                                 .clock = options.clock});
  return evaluator.evaluate(dataset_name, items, output_jsonl, options.is_summary);
}

}  // namespace tavllm::benchmark
