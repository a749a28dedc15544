// Function-calling scoring.
#include <vector>

#include "benchmark/scorer.h"
#include "benchmark/scorer_calls.h"
#include "core/json_truth.h"

namespace tavllm::benchmark {

using namespace scorer_calls;

// Sets is_correct from the category and the expected calls. "irrelevance" wants no call,
// "relevance" wants any call, and an empty expected list wants none; otherwise each expected call
// must pair with a distinct actual call.
void BenchmarkScorer::_score_fncall(BenchmarkRunRecord& rec) const {
  static const Json* const kEmptyMap = new Json(Json::object());
  const Json& detail = rec.score_detail.is_object() ? rec.score_detail : *kEmptyMap;
  const Json& expected = list_of(detail, "expected_tool_calls");
  const Json* category = member(detail, "category");
  const bool has_calls = json_truthy(rec.actual_has_tool_calls);

  if (category != nullptr && category->is_string()) {
    const auto& name = category->get_ref<const std::string&>();
    if (name == "irrelevance") {
      rec.is_correct = !has_calls;
      return;
    }
    if (name == "relevance") {
      rec.is_correct = has_calls;
      return;
    }
  }
  if (expected.empty()) {
    rec.is_correct = !has_calls;
    return;
  }
  static const Json* const kEmptyList = new Json(Json::array());
  const Json& actual = rec.response_tool_calls.is_array() ? rec.response_tool_calls : *kEmptyList;
  // The counts must agree. With equal sizes, a full set of pairings uses every actual call, so an
  // extra call fails the record.
  if (actual.size() != expected.size()) {
    rec.is_correct = false;
    return;
  }
  std::vector<bool> used(actual.size(), false);
  size_t matched = 0;
  for (const Json& want : expected) {
    // A non-map expectation still counts in expected.size(), so matched can never reach it and the
    // record fails.
    if (!want.is_object()) continue;  // matches nothing
    const Json& want_name = name_of(want);
    const Json* want_args_ptr = member(want, "arguments");
    const Json& want_args = want_args_ptr != nullptr ? *want_args_ptr : *kEmptyMap;
    for (size_t i = 0; i < actual.size(); ++i) {
      if (used[i] || !actual[i].is_object()) continue;
      const Json& fn = function_of(actual[i]);
      // Both names must be equal and must be text.
      if (!json_equal(name_of(fn), want_name) || !name_of(fn).is_string()) continue;
      // With this option, an expected "" marks a parameter that may be left out.
      if (_compare_args(want_args, arguments_of(fn), {.lone_empty_text_optional = true})) {
        used[i] = true;
        ++matched;
        // The first fitting call is taken, with no backtracking.
        break;
      }
    }
  }
  rec.is_correct = matched == expected.size();
}

}  // namespace tavllm::benchmark
