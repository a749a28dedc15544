// The runtime's token handler: one call per SDK callback of a generation.
#include <algorithm>

#include "core/log.h"
#include "core/text.h"
#include "core/text_search.h"
#include "npu_engine/messages.h"
#include "npu_engine/runtime.h"

namespace tavllm::npu_engine {
namespace {

spdlog::logger& orvo() { return log::get("llm.orvo"); }

std::string newlines_escaped(const std::string& text) { return text::replace_all(text, "\n", "\\n"); }

}  // namespace

void TavLlmModelRuntime::_callback(const Result& payload, const std::any& /*_user_data*/, RunStatus status) {
  // 1-2. Each piece is decoded on its own; a character split over two pieces
  // is lost from both.
  const std::string text = text::decode_utf8_ignore(payload.text);
  const char* status_str = to_string(status);

  // 3. The first callback of the generation ends the prefill.
  if (prefill_end == 0.0) {
    prefill_end = monotonic_seconds();
    orvo().info(fmt::runtime(messages::kPrefillLatency), (prefill_end - prefill_start) * 1000.0);
  }
  // 4. A finish or error status becomes one status item, also after a stop.
  if (status != RunStatus::NORMAL) {
    if (queue != nullptr) queue->put({"status", status_str});
    return;
  }
  // The caller's stop: the SDK is interrupted once, also when it dropped an
  // interrupt made before its run began; no piece is taken after it.
  if (!stop_requested && stop_token.stop_requested()) {
    stop_requested = true;
    client->interrupt();
  }
  if (text.empty()) return;  // 5
  if (stop_requested) return;  // 6

  const int64_t token_id = payload.token_id;
  auto& logger = orvo();
  if (logger.should_log(spdlog::level::debug)) {  // 7
    logger.debug(fmt::runtime(messages::kReceivedToken), newlines_escaped(text), token_id, status_str);
  }

  // 8. The limit was used up before this piece arrived.
  if (max_tokens && generated_token_count >= *max_tokens) {
    set_finish_reason("length");
    if (!stop_requested) {
      stop_requested = true;
      client->interrupt();
    }
    return;
  }

  // 9. Token-pair loop detector.
  if (config->token_pair && !config->token_pair->empty()) {
    const auto& pairs = *config->token_pair;
    const bool opening = std::any_of(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == token_id; });
    if (opening) {
      if (_loop_detector.count(token_id) != 0) {
        loop_detected = true;
        logger.warn(fmt::runtime(messages::kLoopDetected), token_id);
        client->interrupt();
        return;
      }
      _loop_detector.insert(token_id);
      if (logger.should_log(spdlog::level::debug)) logger.debug(fmt::runtime(messages::kTokenAdded), token_id);
    }
    // Closing id -> opening id; a later pair wins for a shared closing id.
    const auto closing = std::find_if(pairs.rbegin(), pairs.rend(), [&](const auto& p) { return p.second == token_id; });
    if (closing != pairs.rend()) {
      const int64_t loop_token_id = closing->first;
      if (_loop_detector.erase(loop_token_id) != 0 && logger.should_log(spdlog::level::debug)) {
        logger.debug(fmt::runtime(messages::kTokenRemoved), loop_token_id, token_id);
      }
    }
  }

  // 10. Stop sequences, in list order; the first one that occurs decides.
  //
  // Invariant: while the callback still appends, generated_text holds no
  // whole stop sequence (a stop sequence found ends the appending: the text
  // is cut before it and stop_requested is set). So the first occurrence of
  // a stop sequence s in generated_text + text must end inside the new
  // piece, and the search for s starts at max(0, len(generated_text) -
  // len(s) + 1). Byte offsets of valid UTF-8 give the same cuts as code
  // points. With a linear search (text::find; std::string::find compares up
  // to a stop's length at each place) this keeps a token O(len(text) +
  // total stop length).
  const size_t before = generated_text.size();
  generated_text += text;
  for (const std::string& stop_text : stop_sequences) {
    if (stop_text.empty()) continue;  // never set by direct_run; would cut inside a character
    const size_t from = before + 1 > stop_text.size() ? before + 1 - stop_text.size() : 0;
    const size_t found = text::find(std::string_view(generated_text).substr(from), stop_text);  // linear
    if (found == std::string_view::npos) continue;
    const size_t stop_index = from + found;
    std::string emit_text = stop_index > before ? generated_text.substr(before, stop_index - before) : std::string();
    generated_text.resize(stop_index);
    ++generated_token_count;
    set_finish_reason("stop");
    if (!emit_text.empty() && queue != nullptr) queue->put({"token", std::move(emit_text)});
    if (!stop_requested) {
      stop_requested = true;
      client->interrupt();
    }
    return;
  }

  // 11. No stop sequence: the whole piece is accepted.
  ++generated_token_count;
  if (queue != nullptr) queue->put({"token", text});

  // 12. The limit is reached with this piece.
  if (max_tokens && generated_token_count >= *max_tokens) {
    set_finish_reason("length");
    if (!stop_requested) {
      stop_requested = true;
      client->interrupt();
    }
  }
}

}  // namespace tavllm::npu_engine
