// Benchmark item converters: one dataset item, as a loader produced it,
// becomes the converted item the evaluator runs, in one of three shapes.
//
//   multiple-choice  "quiz", "tenfold", "ten-fold", "ten_fold", "mmstar", "ocrbench"
//   dialog           "policy_dialogs", "policy-dialogs", "policydialogs"
//   function-calling "fncall"
//
// Keys are compared after lower-casing, then trimming white space.
//
// Every function returns a new value and leaves its input unchanged (values,
// not references: a later change to either side is not seen by the other).
// Keys the shapes give defaults for take them only when absent; a key present
// with null stays null. Nothing is logged. Pure and thread-safe.
//
// Errors: TypeError when `item` is not a map, and for the malformed members
// named per function; NotFoundError naming the first required key missing.
#pragma once

#include <string_view>

#include "core/json.h"

namespace tavllm::benchmark {

// The system message put first in function-calling messages that have tools
// and no system message.
inline constexpr std::string_view kDefaultToolSystem =
    "You are a helpful assistant with access to functions. Use the provided functions to answer the user's query.";

// The converted item for `dataset_name` (see the table above). Throws
// ValueError "Unknown dataset: " + dataset_name as passed, for other names.
Json convert_item(std::string_view dataset_name, const Json& item);

// Multiple-choice shape: item_id, messages, tools (always null),
// ground_truth, subject ("unknown"), options ({}). Required, in this order:
// item_id, messages, ground_truth.
Json tenfold_to_messages(const Json& item);

// Dialog shape: item_id (required), domain ("unknown"), user_task (""),
// reward_basis ([]), turns. Each turn: turn_index and messages (required, in
// that order), tools (null), expected_tool_name (""),
// expected_tool_arguments (null), all_expected_actions ([]), tool_response
// (null), _mock_responses ([]). Other keys are dropped. A `turns` that is
// present but not a list, or a turn that is not a map, is a TypeError; one
// bad turn fails the whole item.
Json policy_dialogs_to_turns(const Json& item);

// Function-calling shape: item_id, messages, tools ([]; null stays null),
// expected_tool_calls ([]), category ("unknown"). When tools are truthy and
// no message's "role" is exactly "system", the default system message
// {"role": "system", "content": kDefaultToolSystem} is put first. A
// `messages` present but not a list, or a message that is not a map where
// roles are read (up to the first system message), is a TypeError.
// `item_id` is read after the messages and tools, so their errors come first.
Json fncall_to_messages(const Json& item);

}  // namespace tavllm::benchmark
