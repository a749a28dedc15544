// _make_record: a run record from a runner result and the identity of a call.
#include "benchmark/evaluator.h"
#include "core/errors.h"
#include "core/json_truth.h"
#include "core/member.h"

namespace tavllm::benchmark {
namespace {

}  // namespace

BenchmarkRunRecord BenchmarkEvaluator::_make_record(const std::string& dataset, const Json& item_id,
                                                    int64_t entry_idx, const Json& conv_idx, int64_t repeat,
                                                    const std::string& model_type,
                                                    const Json& expected_tool_name, bool has_verifier,
                                                    const Json& result, bool is_summary,
                                                    const Json& score_detail) const {
  // Every later member read assumes a map.
  if (!result.is_object()) throw argument_type_error("result", "dict", kind_name(result));

  // 1. Tool calls: the member when present and not empty, else a new list.
  Json tool_calls = Json::array();
  // A falsy member (null, false, an empty list) gives an empty list; a truthy value that is not a
  // list raises TypeError.
  if (const auto it = result.find("tool_calls"); it != result.end() && json_truthy(*it)) {
    if (!it->is_array()) throw argument_type_error("tool_calls", "list", kind_name(*it));
    tool_calls = *it;
  }
  // 2. One name per call: "unknown" when the function map has no "name".
  Json tool_names = Json::array();
  for (const Json& call : tool_calls) {
    if (!call.is_object()) throw argument_type_error("tool_calls[]", "dict", kind_name(call));
    const auto fn = call.find("function");
    // A missing or falsy "function" is named "unknown" without checking its kind.
    if (fn == call.end() || !json_truthy(*fn)) {
      tool_names.push_back("unknown");
      continue;
    }
    if (!fn->is_object()) throw argument_type_error("function", "dict", kind_name(*fn));
    // The name is copied as it is and may be a non-text value.
    tool_names.push_back(member_or(*fn, "name", "unknown"));
  }
  // 3-4. Flags.
  const bool has_tool_calls = !tool_calls.empty();
  bool name_matched = false;
  // With no expected name, name_matched stays false whatever was called.
  const bool no_expected =
      expected_tool_name.is_null() || (expected_tool_name.is_string() && expected_tool_name.get_ref<const std::string&>().empty());
  if (!no_expected) {
    for (const Json& name : tool_names) {
      // json_equal compares by value, so any call with the expected name matches, not just the
      // first.
      if (json_equal(name, expected_tool_name)) {
        name_matched = true;
        break;
      }
    }
  }

  BenchmarkRunRecord r;
  r.entry_index = entry_idx;
  r.conv_index = conv_idx;
  r.repeat = repeat;
  r.model_type = model_type;
  r.dataset = dataset;
  r.item_id = item_id;
  r.is_summary = is_summary;
  r.expected_tool_name = expected_tool_name;
  r.has_verifier = has_verifier;
  r.actual_has_tool_calls = has_tool_calls;
  r.tool_call_count = static_cast<int64_t>(tool_calls.size());
  r.name_matched = name_matched;
  // These verifier fields are always null here.
  r.verifier_passed = nullptr;
  r.verifier_reason = nullptr;
  // 5-6. Responses; the list is tested before save_responses.
  r.response_text = settings_.save_responses ? member_or(result, "text", nullptr) : Json();
  // An empty call list stores null, not [].
  r.response_tool_calls = has_tool_calls && settings_.save_responses ? tool_calls : Json();
  r.tool_names = std::move(tool_names);
  // 7. Copied as they are; defaults only for absent members.
  r.finish_reason = member_or(result, "finish_reason", "stop");
  r.error = member_or(result, "error", nullptr);
  r.latency_ms = member_or(result, "latency_ms", 0.0);
  r.prefill_ms = member_or(result, "prefill_ms", nullptr);
  r.decode_ms = member_or(result, "decode_ms", nullptr);
  r.ttft_ms = member_or(result, "ttft_ms", nullptr);
  r.tps = member_or(result, "tps", nullptr);
  r.total_tokens = member_or(result, "total_tokens", 0);
  r.completion_tokens = member_or(result, "completion_tokens", 0);
  r.token_count = member_or(result, "token_count", 0);
  r.score_detail = score_detail;
  // 8. Taken last.
  r.timestamp = utc_timestamp(settings_.clock);
  return r;
}

}  // namespace tavllm::benchmark
