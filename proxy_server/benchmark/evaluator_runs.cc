// The runs of one converted item: dispatch by dataset key, and the
// multiple-choice, function-calling and dialog runs.
#include "benchmark/evaluator.h"
#include "benchmark/evaluator_messages.h"
#include "core/errors.h"
#include "core/format.h"
#include "core/json_truth.h"
#include "core/log.h"
#include "core/member.h"

namespace tavllm::benchmark {
namespace {

// converted[key], which must be there.
const Json& required(const Json& map, const char* key) {
  // Returns a reference into `map` rather than a copy, so the result is valid only while `map`
  // lives; a missing key throws NotFoundError carrying the key's name.
  const auto it = map.find(key);
  if (it == map.end()) throw NotFoundError(key);
  return *it;
}

// Returns `v` itself so callers can check and iterate in one expression; any non-array, null
// included, throws with the value's kind name.
const Json& as_list(const Json& v, const char* name) {
  if (!v.is_array()) throw argument_type_error(name, "list", kind_name(v));
  return v;
}

// New records, one per map; the item's own values are only read.
std::vector<ChatMessage> build_messages(const Json& messages) {
  std::vector<ChatMessage> out;
  // Each element goes through get<ChatMessage>, so one bad message throws out of the loop and no
  // partial list reaches the caller.
  for (const Json& m : as_list(messages, "messages")) out.push_back(m.get<ChatMessage>());
  return out;
}

// The tool list when `tools` is truthy, else nullopt (sent as no tools).
std::optional<std::vector<ChatCompletionTool>> build_tools(const Json& tools) {
  // A falsy value returns before the list check, so null or an empty array both mean no tools,
  // while a truthy non-list throws in as_list.
  if (!json_truthy(tools)) return std::nullopt;
  std::vector<ChatCompletionTool> out;
  for (const Json& t : as_list(tools, "tools")) out.push_back(t.get<ChatCompletionTool>());
  return out;
}

// Exact, case-sensitive matches; all of these names share the multiple-choice run.
bool is_multiple_choice_key(std::string_view key) {
  return key == "quiz" || key == "tenfold" || key == "ten-fold" || key == "ten_fold" || key == "mmstar" ||
         key == "ocrbench";
}

// Three spellings of one dataset; all reach the same dialog run.
bool is_dialog_key(std::string_view key) {
  return key == "policy_dialogs" || key == "policy-dialogs" || key == "policydialogs";
}

}  // namespace

// The object check and the item_id lookup come before dispatch, so a malformed item throws even
// when its dataset name is unknown.
std::vector<BenchmarkRunRecord> BenchmarkEvaluator::_run_one_item(const std::string& dataset_name,
                                                                  const Json& converted, int64_t entry_idx,
                                                                  int64_t repeat, const std::string& model_type,
                                                                  BenchmarkRunner& runner, bool is_summary) {
  if (!converted.is_object()) throw argument_type_error("converted", "dict", kind_name(converted));
  const Json item_id = required(converted, "item_id");
  // Only this branch passes `dataset_name` on, so its records keep the caller's spelling; the
  // dialog and fncall runs write fixed names.
  if (is_multiple_choice_key(dataset_name)) {
    return _run_tenfold(dataset_name, converted, entry_idx, repeat, model_type, item_id, runner, is_summary);
  }
  if (is_dialog_key(dataset_name)) {
    return _run_policy_dialogs(converted, entry_idx, repeat, model_type, item_id, runner, is_summary);
  }
  if (dataset_name == "fncall") {
    return _run_fncall(converted, entry_idx, repeat, model_type, item_id, runner, is_summary);
  }
  // An unknown dataset is logged and yields no records rather than an error.
  log::get("benchmark.evaluator")
      .warn("{}", format_text(evaluator_messages::kMsgUnknownDataset, {dataset_name.c_str()}));
  return {};
}

std::vector<BenchmarkRunRecord> BenchmarkEvaluator::_run_tenfold(const std::string& dataset_name,
                                                                 const Json& converted, int64_t entry_idx,
                                                                 int64_t repeat, const std::string& model_type,
                                                                 const Json& item_id, BenchmarkRunner& runner,
                                                                 bool is_summary) {
  const std::vector<ChatMessage> messages = build_messages(required(converted, "messages"));
  const RunnerResult result = runner.run_single(messages, {.max_tokens = settings().max_tokens});
  // Members the item lacks are stored as null, so every record's detail has the same three keys.
  const Json detail = Json::object({{"ground_truth", member_or(converted, "ground_truth", nullptr)},
                                    {"subject", member_or(converted, "subject", nullptr)},
                                    {"options", member_or(converted, "options", nullptr)}});
  // One record per item; the 0 fills the slot where dialog runs pass the turn index, so a
  // single-turn item counts as turn 0.
  return {_make_record(dataset_name, item_id, entry_idx, 0, repeat, model_type, nullptr, false, result.to_json(),
                       is_summary, detail)};
}

std::vector<BenchmarkRunRecord> BenchmarkEvaluator::_run_fncall(const Json& converted, int64_t entry_idx,
                                                                int64_t repeat, const std::string& model_type,
                                                                const Json& item_id, BenchmarkRunner& runner,
                                                                bool is_summary) {
  const Json& raw_messages = required(converted, "messages");
  // A missing tools member becomes an empty array, which build_tools turns into "no tools".
  const Json tools_value = member_or(converted, "tools", Json::array());
  auto tools = build_tools(tools_value);  // a bad tool fails before any message is built
  const std::vector<ChatMessage> messages = build_messages(raw_messages);
  const RunnerResult result =
      runner.run_single(messages, {.tools = std::move(tools), .max_tokens = settings().max_tokens});

  const Json expected = member_or(converted, "expected_tool_calls", Json::array());
  Json expected_tool_name = nullptr;
  // Only the first expected call's name is kept, e.g. [{"name":"a"},{"name":"b"}] gives "a"; an
  // empty or missing list leaves null, and a first entry without "name" also gives null.
  if (json_truthy(expected)) {
    const Json& first = as_list(expected, "expected_tool_calls").front();
    if (!first.is_object()) throw argument_type_error("expected_tool_calls[0]", "dict", kind_name(first));
    expected_tool_name = member_or(first, "name", nullptr);
  }
  const Json detail = Json::object(
      {{"category", member_or(converted, "category", nullptr)}, {"expected_tool_calls", expected}});
  return {_make_record("fncall", item_id, entry_idx, 0, repeat, model_type, expected_tool_name, false,
                       result.to_json(), is_summary, detail)};
}

std::vector<BenchmarkRunRecord> BenchmarkEvaluator::_run_policy_dialogs(const Json& converted, int64_t entry_idx,
                                                                        int64_t repeat,
                                                                        const std::string& model_type,
                                                                        const Json& item_id,
                                                                        BenchmarkRunner& runner, bool is_summary) {
  const Json turns = member_or(converted, "turns", Json::array());
  // No turns, or an empty list, produce no records and no model calls.
  if (!json_truthy(turns)) return {};
  // Called only for its check: a truthy non-list throws here.
  as_list(turns, "turns");
  // Gathered here and handed over only when every turn ran.
  std::vector<BenchmarkRunRecord> records;
  for (size_t position = 0; position < turns.size(); ++position) {
    const Json& turn = turns[position];
    if (!turn.is_object()) throw argument_type_error("turn", "dict", kind_name(turn));
    // Without its own index a turn is numbered by its position, so the third entry becomes turn 2.
    const Json turn_index = member_or(turn, "turn_index", static_cast<int64_t>(position));
    const Json turn_messages = member_or(turn, "messages", Json::array());
    // A missing messages member defaults to an empty list, but an explicit null throws here; other
    // non-lists throw in build_messages.
    if (turn_messages.is_null()) throw argument_type_error("messages", "list", kind_name(turn_messages));
    const Json turn_tools = member_or(turn, "tools", nullptr);

    std::vector<ChatMessage> messages = build_messages(turn_messages);
    auto tools = build_tools(turn_tools);
    // The default system prompt is added at the front only when the turn sends tools and has no
    // system message of its own.
    if (tools) {
      bool has_system = false;
      for (const auto& m : messages) {
        if (m.role == "system") {
          has_system = true;
          break;
        }
      }
      if (!has_system) {
        ChatMessage system;
        system.role = "system";
        system.content = DEFAULT_SYSTEM;
        messages.insert(messages.begin(), std::move(system));
      }
    }
    const RunnerResult result =
        runner.run_single(messages, {.tools = std::move(tools), .max_tokens = settings().max_tokens});

    const Json all_expected = member_or(turn, "all_expected_actions", Json::array());
    // Defaults to an empty string, not null as in fncall, and is passed as the record's expected
    // tool name.
    const Json expected_name = member_or(turn, "expected_tool_name", "");
    const Json expected_args = member_or(turn, "expected_tool_arguments", nullptr);
    const Json detail = Json::object({{"domain", member_or(converted, "domain", nullptr)},
                                      {"turn_index", turn_index},
                                      {"total_turns", turns.size()},
                                      {"expected_tool_name", expected_name},
                                      {"expected_tool_arguments", expected_args},
                                      {"all_expected_actions", all_expected},
                                      {"reward_basis", member_or(converted, "reward_basis", Json::array())}});
    records.push_back(_make_record("policy_dialogs", item_id, entry_idx, turn_index, repeat, model_type,
                                   expected_name, false, result.to_json(), is_summary, detail));
  }
  // If any turn throws, the records of earlier turns are dropped along with it.
  return records;
}

}  // namespace tavllm::benchmark
