// What the benchmark commands share: the interrupt check and the loaders.
#include <utility>

#include "bench/steps.h"
#include "benchmark/datasets/fncall.h"
#include "benchmark/datasets/policy_dialogs.h"
#include "benchmark/datasets/quiz.h"
#include "benchmark/datasets/registry.h"
#include "benchmark/datasets/tenfold.h"

namespace tavllm::app::bench {

// When the console supplies its own check, no SigintWatch is made and `watch` is left untouched.
// Otherwise a new watch is stored in the caller's unique_ptr and the returned lambda keeps only
// its raw pointer. The caller must therefore keep `watch` alive for as long as the check may be
// called.
std::function<bool()> interrupt_check(const BenchConsole& console, std::unique_ptr<SigintWatch>& watch,
                                      std::function<void()> on_signal) {
  if (console.interrupted) return console.interrupted;
  watch = std::make_unique<SigintWatch>(std::move(on_signal));
  SigintWatch* w = watch.get();
  return [w] { return w->requested(); };
}

// Every loader this factory builds gets the same interrupt check on its hub, so a download can
// stop. Loaders of any other type are returned unchanged.
datasets::DatasetFactory loader_factory(std::function<bool()> interrupted) {
  return [interrupted = std::move(interrupted)](std::string_view name) {
    std::unique_ptr<datasets::BenchmarkDataset> loader = datasets::get_dataset(name);
    if (auto* quiz = dynamic_cast<datasets::QuizDataset*>(loader.get())) {
      quiz->hub.interrupted = interrupted;
    } else if (auto* tenfold = dynamic_cast<datasets::TenfoldDataset*>(loader.get())) {
      tenfold->hub.interrupted = interrupted;
    } else if (auto* fncall = dynamic_cast<datasets::FncallDataset*>(loader.get())) {
      fncall->hub.interrupted = interrupted;
    } else if (auto* dialogs = dynamic_cast<datasets::PolicyDialogsDataset*>(loader.get())) {
      dialogs->hub.interrupted = interrupted;
    }
    return loader;
  };
}

}  // namespace tavllm::app::bench
