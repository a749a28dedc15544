// Dialog-turn scoring.
#include <vector>

#include "benchmark/scorer.h"
#include "benchmark/scorer_calls.h"

namespace tavllm::benchmark {

using namespace scorer_calls;

namespace {

bool names_equal(const Json& a, const Json& b) { return a.is_string() && b.is_string() && a == b; }

}  // namespace

void BenchmarkScorer::_score_policy_dialogs(BenchmarkRunRecord& rec) const {
  static const Json* const kEmptyMap = new Json(Json::object());
  // A view of score_detail; it stays valid because score_detail changes only
  // in finish(), after the last read (a null one is replaced below while the
  // view points at the empty map).
  const Json& detail = rec.score_detail.is_object() ? rec.score_detail : *kEmptyMap;
  const Json& reward_basis = list_of(detail, "reward_basis");
  const Json& all_expected = list_of(detail, "all_expected_actions");
  const Json& expected_name = rec.expected_tool_name;

  if (rec.score_detail.is_null()) rec.score_detail = Json::object();
  Json calls_detail = Json::array();
  const auto finish = [&](std::optional<bool> verdict) {
    rec.is_correct = verdict;
    // A score_detail of another kind (a list) is left as it is.
    if (rec.score_detail.is_object()) rec.score_detail["actual_calls_detail"] = std::move(calls_detail);
  };

  const bool has_calls = rec.actual_has_tool_calls.is_boolean() && rec.actual_has_tool_calls.get<bool>();
  const bool no_name = expected_name.is_null() || (expected_name.is_string() && expected_name.get_ref<const std::string&>().empty());
  if (no_name && all_expected.empty()) return finish(!has_calls);

  bool action_required = false;
  for (const auto& kind : reward_basis) {
    if (kind.is_string() && kind.get_ref<const std::string&>() == "ACTION") action_required = true;
  }
  if (!action_required && all_expected.empty()) return finish(std::nullopt);

  Json single;  // the one expected action when there is no list
  if (all_expected.empty()) {
    const Json* args = member(detail, "expected_tool_arguments");
    single = Json::array({Json::object({{"name", expected_name}, {"arguments", args ? *args : Json()}})});
  }
  const Json& expected_list = all_expected.empty() ? single : all_expected;

  Json parsed = Json::array();
  Json names = Json::array();
  if (rec.response_tool_calls.is_array()) {
    for (const Json& call : rec.response_tool_calls) {
      const Json& fn = function_of(call);
      parsed.push_back(Json::object({{"name", name_of(fn)}, {"arguments", arguments_of(fn)}}));
      names.push_back(parsed.back()["name"]);
    }
  }

  std::vector<bool> used(parsed.size(), false);
  size_t matched = 0;
  for (const Json& action : expected_list) {
    std::optional<size_t> partner;
    if (action.is_object()) {  // an action that is not a map pairs with nothing
      const Json& want_name = name_of(action);
      const Json* want_args = member(action, "arguments");
      for (size_t i = 0; i < parsed.size() && !partner; ++i) {
        if (used[i] || !names_equal(parsed[i]["name"], want_name)) continue;
        if (want_args == nullptr || want_args->is_null() || _compare_args(*want_args, parsed[i]["arguments"])) {
          partner = i;
        }
      }
    }
    if (partner) {
      used[*partner] = true;
      ++matched;
      // A call pairs at most once: it is not read again.
      calls_detail.push_back(Json::object({{"match", true}, {"expected", action}, {"actual", std::move(parsed[*partner])}}));
    } else {
      calls_detail.push_back(Json::object({{"match", false}, {"expected", action}, {"actual_names", names}}));
    }
  }
  finish(matched == expected_list.size());
}

}  // namespace tavllm::benchmark
