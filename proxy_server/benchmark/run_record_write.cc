// Writing run-record lines straight into an output buffer, through the
// system's JSON writer (append_json, the form of dump_json): no value is
// copied into a record map first.
#include <string>
#include <string_view>

#include "benchmark/run_record_file.h"
#include "core/json.h"

namespace tavllm::benchmark {

// Appends one run record to `out` as a single JSON object followed by a newline, which is one line
// of a run-record file. Fields go in the same order and with the same separators as
// dump_run_record ("{" first, then ", " before each name and ": " after it). Typed fields are
// written directly, and Json fields go through append_json.
void append_run_record_line(std::string& out, const BenchmarkRunRecord& r) {
  // Each member starts with one literal: separator, quoted name and ": ".
  const auto key = [&out](std::string_view prefix) { out.append(prefix.data(), prefix.size()); };
  // The first literal opens the object, so it has no leading comma.
  key(R"({"entry_index": )");
  // Fixed-type integers are wrapped in Json so that append_json writes them as JSON numbers.
  append_json(out, Json(r.entry_index));
  key(R"(, "conv_index": )");
  append_json(out, r.conv_index);
  key(R"(, "repeat": )");
  append_json(out, Json(r.repeat));
  key(R"(, "model_type": )");
  // std::string fields are written as quoted, escaped JSON strings by append_json_string.
  append_json_string(out, r.model_type);
  key(R"(, "dataset": )");
  append_json_string(out, r.dataset);
  key(R"(, "item_id": )");
  append_json(out, r.item_id);
  key(R"(, "is_summary": )");
  // Bools are appended as the literal words, with no Json value built for them.
  key(r.is_summary ? "true" : "false");
  key(R"(, "expected_tool_name": )");
  append_json(out, r.expected_tool_name);
  key(R"(, "has_verifier": )");
  key(r.has_verifier ? "true" : "false");
  key(R"(, "actual_has_tool_calls": )");
  append_json(out, r.actual_has_tool_calls);
  key(R"(, "tool_call_count": )");
  append_json(out, Json(r.tool_call_count));
  key(R"(, "tool_names": )");
  append_json(out, r.tool_names);
  key(R"(, "name_matched": )");
  key(r.name_matched ? "true" : "false");
  key(R"(, "verifier_passed": )");
  append_json(out, r.verifier_passed);
  key(R"(, "verifier_reason": )");
  append_json(out, r.verifier_reason);
  key(R"(, "response_text": )");
  append_json(out, r.response_text);
  key(R"(, "response_tool_calls": )");
  append_json(out, r.response_tool_calls);
  key(R"(, "finish_reason": )");
  append_json(out, r.finish_reason);
  key(R"(, "error": )");
  append_json(out, r.error);
  key(R"(, "latency_ms": )");
  append_json(out, r.latency_ms);
  key(R"(, "prefill_ms": )");
  append_json(out, r.prefill_ms);
  key(R"(, "decode_ms": )");
  append_json(out, r.decode_ms);
  key(R"(, "ttft_ms": )");
  append_json(out, r.ttft_ms);
  key(R"(, "tps": )");
  append_json(out, r.tps);
  key(R"(, "total_tokens": )");
  append_json(out, r.total_tokens);
  key(R"(, "completion_tokens": )");
  append_json(out, r.completion_tokens);
  key(R"(, "token_count": )");
  append_json(out, r.token_count);
  key(R"(, "score_detail": )");
  append_json(out, r.score_detail);
  key(R"(, "timestamp": )");
  append_json_string(out, r.timestamp);
  key(R"(, "is_correct": )");
  // Three states: nullopt becomes null, and a set value becomes true or false, matching to_json.
  key(r.is_correct ? (*r.is_correct ? "true" : "false") : "null");
  // The trailing newline ends the line, so records appended one after another form a JSONL file.
  key("}\n");
}

}  // namespace tavllm::benchmark
