// The runs of one converted item: dispatch by dataset key.
#include "benchmark/evaluator.h"
#include "benchmark/evaluator_messages.h"
#include "benchmark/format_line.h"
#include "core/errors.h"
#include "core/log.h"

namespace tavllm::benchmark {

std::vector<BenchmarkRunRecord> BenchmarkEvaluator::_run_one_item(const std::string& dataset_name,
                                                                  const Json& converted, int64_t /*entry_idx*/,
                                                                  int64_t /*repeat*/, const std::string& /*model_type*/,
                                                                  BenchmarkRunner& /*runner*/, bool /*is_summary*/) {
  if (!converted.is_object() || !converted.contains("item_id")) throw NotFoundError("item_id");
  log::get("benchmark.evaluator").warn("{}", format_line(evaluator_messages::kMsgUnknownDataset, dataset_name.c_str()));
  return {};
}

}  // namespace tavllm::benchmark
