// direct_run's result assembly and conversation bookkeeping.
#include "core/log.h"
#include "core/text_search.h"
#include "npu_engine/direct_run_steps.h"
#include "npu_engine/messages.h"
#include "promptcraft/tool_calls.h"
#include "promptcraft/tool_markup.h"

namespace tavllm::npu_engine::detail {

// Runs after the SDK returns and before direct_run's final clause, under the generation lock. It
// settles the answer text and token count, parses tool calls, sets the finish reason and, unless
// the run is single-turn, stores the conversation.
engine::RuntimeResult assemble_result(TavLlmModelRuntime& rt, npu_bind::SdkRunResult sdk_result,
                                      const std::vector<ChatMessage>& messages, const GenerationPlan& plan) {
  rt.decode_end = monotonic_seconds();  // 1
  std::string text = std::move(sdk_result.text);
  int64_t token_count = sdk_result.token_count;
  // Stop texts are cut here only when the callback emitted nothing. Otherwise the SDK's text is
  // searched for each stop in list order, not for the earliest match. For example, with stops
  // ["B", "A"] and text "xAyB", "B" is found first and the text becomes "xAy".
  if (!rt.generated_text.empty()) {  // 2: what the callback emitted wins
    text = rt.generated_text;
    token_count = rt.generated_token_count;
  } else {
    for (const std::string& stop : rt.stop_sequences) {  // the first listed stop text decides
      const size_t at = text::find(text, stop);  // linear, whatever the stop text and the answer hold
      if (at == std::string::npos) continue;
      text.resize(at);
      rt.set_finish_reason("stop");
      break;
    }
  }
  // Only the reported count is capped. For example, max_tokens 100 and 103 tokens report 100 with
  // finish reason "length".
  if (rt.max_tokens && token_count > *rt.max_tokens) {  // 3
    token_count = *rt.max_tokens;
    rt.set_finish_reason("length");
  }
  // This is a reference to `text`, not a copy. Both the tool-call parser and the thinking
  // extraction read the full text before any markup is removed.
  const std::string& answer = text;  // 4: markup and reasoning still in it

  std::vector<ToolCall> tool_calls;  // 5
  auto& logger = log::get("llm.orvo");
  // The tools are null when the request had none, so this parses only for a non-empty array.
  if (plan.tools.is_array() && !plan.tools.empty()) {
    tool_calls = promptcraft::fallback_tool_calls_from_text(answer, plan.tools, {.exception = plan.exception});
    if (logger.should_log(spdlog::level::debug)) {
      Json line = Json::object();
      line["tool_choice"] = plan.tool_choice;
      line["finish_reason"] = rt.finish_reason();
      Json parsed = Json::array();
      for (const ToolCall& call : tool_calls) parsed.push_back({{"id", call.id}, {"name", call.function.name}});
      line["parsed_tool_calls"] = std::move(parsed);
      logger.debug("{}{}", messages::kToolDebug, dump_json(line));
    }
  }
  const std::optional<std::string> thinking = promptcraft::extract_thinking_content(answer);  // 6

  engine::RuntimeResult result;  // 7-8
  std::optional<std::string> cleaned = promptcraft::text_without_tool_markup(answer);
  // Any parsed call overrides an earlier "stop" or "length". The text becomes null when removing
  // the markup left nothing.
  if (!tool_calls.empty()) {
    rt.set_finish_reason("tool_calls");
    result.text = (cleaned && !cleaned->empty()) ? cleaned : std::nullopt;
  } else {
    result.text = cleaned.value_or("");  // "" is returned; the stored turn gets null
  }
  result.token_count = token_count;
  result.tool_calls = tool_calls;
  result.finish_reason = rt.finish_reason();
  result.token_ids = std::move(sdk_result.token_ids);
  result.status = sdk_result.status;

  // The single-turn routing pass is never stored. Otherwise the stored list is the request's
  // messages plus this answer, which a later request that extends it is compared against.
  if (!plan.single_turn) {  // 9-10
    ChatMessage turn{.role = "assistant"};
    if (result.text && !result.text->empty()) turn.content = *result.text;
    if (!tool_calls.empty()) turn.tool_calls = Json(tool_calls);
    turn.reasoning_content = thinking;
    std::vector<ChatMessage> stored = messages;
    stored.push_back(std::move(turn));
    // This replaces the whole list, so readers holding the old snapshot keep it unchanged.
    rt._previous_messages.store(std::move(stored));
  }
  return result;
}

}  // namespace tavllm::npu_engine::detail
