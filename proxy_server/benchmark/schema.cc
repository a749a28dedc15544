/*
 * Converts run records and score reports to and from Json. The readers look up each member once
 * and check its kind. Absent members keep the struct defaults, and fields of type Json accept any
 * value unchanged. record_from is shared by the copying and the moving reader. dump_run_record
 * writes the same field list as to_json, serialising each value on its own, so no full record Json
 * is built.
 */
#include "benchmark/schema.h"

#include <limits>
#include <type_traits>
#include <utility>

#include "core/errors.h"

namespace tavllm::benchmark {
namespace {

// Returns a pointer into `j` or nullptr; callers only pass objects, which record_from checks
// first.
const Json* member(const Json& j, const char* key) {
  const auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

// Signed integers are taken as they are. Unsigned ones are accepted only up to INT64_MAX, so
// 9223372036854775808 throws TypeError instead of wrapping. Floats such as 1.0, and null, also
// throw.
void read_int(const Json& j, const char* key, int64_t& out) {
  const Json* v = member(j, key);
  if (v == nullptr) return;
  // The unsigned test is needed because an unsigned value also counts as a number integer, and
  // get<int64_t> would reinterpret large values.
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<int64_t>();
  } else if (v->is_number_unsigned() &&
             v->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(v->get<uint64_t>());
  } else {
    throw argument_type_error(key, "int", kind_name(*v));
  }
}

void read_text(const Json& j, const char* key, std::string& out) {
  const Json* v = member(j, key);
  if (v == nullptr) return;
  // Null is not a string here, so a null text member throws rather than leaving the default.
  if (!v->is_string()) throw argument_type_error(key, "str", kind_name(*v));
  out = v->get<std::string>();
}

void read_bool(const Json& j, const char* key, bool& out) {
  const Json* v = member(j, key);
  if (v == nullptr) return;
  if (!v->is_boolean()) throw argument_type_error(key, "bool", kind_name(*v));
  out = v->get<bool>();
}

// Copies the member, or moves it out when the source may be consumed.
template <typename J>
void read_any(J& j, const char* key, Json& out) {
  // No kind check: any value, null included, is stored as found, which keeps the exact number kind
  // of untyped fields.
  const auto it = j.find(key);
  if (it == j.end()) return;
  if constexpr (std::is_const_v<J>) {
    out = *it;
  } else {
    // Reached only through run_record_from_json, where J is non-const, so the member is moved out
    // of the source object.
    out = std::move(*it);
  }
}

// nullopt becomes JSON null, and a value becomes a float.
Json optional_number(const std::optional<double>& v) { return v ? Json(*v) : Json(); }

}  // namespace

// Every field is written, including the null ones, so a written record always has all 30 keys.
void to_json(Json& j, const BenchmarkRunRecord& r) {
  j = Json::object();
  j["entry_index"] = r.entry_index;
  j["conv_index"] = r.conv_index;
  j["repeat"] = r.repeat;
  j["model_type"] = r.model_type;
  j["dataset"] = r.dataset;
  j["item_id"] = r.item_id;
  j["is_summary"] = r.is_summary;
  j["expected_tool_name"] = r.expected_tool_name;
  j["has_verifier"] = r.has_verifier;
  j["actual_has_tool_calls"] = r.actual_has_tool_calls;
  j["tool_call_count"] = r.tool_call_count;
  j["tool_names"] = r.tool_names;
  j["name_matched"] = r.name_matched;
  j["verifier_passed"] = r.verifier_passed;
  j["verifier_reason"] = r.verifier_reason;
  j["response_text"] = r.response_text;
  j["response_tool_calls"] = r.response_tool_calls;
  j["finish_reason"] = r.finish_reason;
  j["error"] = r.error;
  j["latency_ms"] = r.latency_ms;
  j["prefill_ms"] = r.prefill_ms;
  j["decode_ms"] = r.decode_ms;
  j["ttft_ms"] = r.ttft_ms;
  j["tps"] = r.tps;
  j["total_tokens"] = r.total_tokens;
  j["completion_tokens"] = r.completion_tokens;
  j["token_count"] = r.token_count;
  j["score_detail"] = r.score_detail;
  j["timestamp"] = r.timestamp;
  // Unscored (nullopt) becomes null; from_json reads null back as nullopt.
  j["is_correct"] = r.is_correct ? Json(*r.is_correct) : Json();
}

namespace {

// J is const Json for from_json and Json for run_record_from_json; this choice decides whether
// read_any copies or moves.
template <typename J>
BenchmarkRunRecord record_from(J& j) {
  // The message names "record" and the actual kind, for example a JSON array read where an object
  // is expected.
  if (!j.is_object()) throw argument_type_error("record", "dict", kind_name(j));
  BenchmarkRunRecord out;
  read_int(j, "entry_index", out.entry_index);
  read_any(j, "conv_index", out.conv_index);
  read_int(j, "repeat", out.repeat);
  read_text(j, "model_type", out.model_type);
  read_text(j, "dataset", out.dataset);
  read_any(j, "item_id", out.item_id);
  read_bool(j, "is_summary", out.is_summary);
  read_any(j, "expected_tool_name", out.expected_tool_name);
  read_bool(j, "has_verifier", out.has_verifier);
  read_any(j, "actual_has_tool_calls", out.actual_has_tool_calls);
  read_int(j, "tool_call_count", out.tool_call_count);
  read_any(j, "tool_names", out.tool_names);
  read_bool(j, "name_matched", out.name_matched);
  read_any(j, "verifier_passed", out.verifier_passed);
  read_any(j, "verifier_reason", out.verifier_reason);
  read_any(j, "response_text", out.response_text);
  read_any(j, "response_tool_calls", out.response_tool_calls);
  read_any(j, "finish_reason", out.finish_reason);
  read_any(j, "error", out.error);
  read_any(j, "latency_ms", out.latency_ms);
  read_any(j, "prefill_ms", out.prefill_ms);
  read_any(j, "decode_ms", out.decode_ms);
  read_any(j, "ttft_ms", out.ttft_ms);
  read_any(j, "tps", out.tps);
  read_any(j, "total_tokens", out.total_tokens);
  read_any(j, "completion_tokens", out.completion_tokens);
  read_any(j, "token_count", out.token_count);
  read_any(j, "score_detail", out.score_detail);
  read_text(j, "timestamp", out.timestamp);
  // Both an absent member and a null one leave is_correct as nullopt; only a boolean sets it.
  if (const Json* v = member(j, "is_correct"); v != nullptr && !v->is_null()) {
    if (!v->is_boolean()) throw argument_type_error("is_correct", "bool", kind_name(*v));
    out.is_correct = v->get<bool>();
  }
  return out;
}

}  // namespace

void from_json(const Json& j, BenchmarkRunRecord& r) { r = record_from(j); }

// `j` is a named lvalue of type Json, so J is deduced as non-const Json and members are moved out.
BenchmarkRunRecord run_record_from_json(Json&& j) { return record_from(j); }

std::string dump_run_record(const BenchmarkRunRecord& r) {
  std::string out;
  // Initial capacity only; longer records simply grow the string.
  out.reserve(1024);
  bool first = true;
  const auto field = [&](const char* key, const Json& value) {
    // The first call opens the object and later calls add the comma separator; field order is the
    // order of the calls below.
    out += first ? "{\"" : ", \"";
    first = false;
    out += key;  // field names need no escaping
    out += "\": ";
    // Each value is serialised on its own, so the result matches a whole-record dump only if these
    // names, order and separators match to_json and dump_json.
    out += dump_json(value);
  };
  // Fixed-type fields are wrapped in temporary Json values; Json fields are passed by reference
  // without a copy.
  field("entry_index", Json(r.entry_index));
  field("conv_index", r.conv_index);
  field("repeat", Json(r.repeat));
  field("model_type", Json(r.model_type));
  field("dataset", Json(r.dataset));
  field("item_id", r.item_id);
  field("is_summary", Json(r.is_summary));
  field("expected_tool_name", r.expected_tool_name);
  field("has_verifier", Json(r.has_verifier));
  field("actual_has_tool_calls", r.actual_has_tool_calls);
  field("tool_call_count", Json(r.tool_call_count));
  field("tool_names", r.tool_names);
  field("name_matched", Json(r.name_matched));
  field("verifier_passed", r.verifier_passed);
  field("verifier_reason", r.verifier_reason);
  field("response_text", r.response_text);
  field("response_tool_calls", r.response_tool_calls);
  field("finish_reason", r.finish_reason);
  field("error", r.error);
  field("latency_ms", r.latency_ms);
  field("prefill_ms", r.prefill_ms);
  field("decode_ms", r.decode_ms);
  field("ttft_ms", r.ttft_ms);
  field("tps", r.tps);
  field("total_tokens", r.total_tokens);
  field("completion_tokens", r.completion_tokens);
  field("token_count", r.token_count);
  field("score_detail", r.score_detail);
  field("timestamp", Json(r.timestamp));
  // Same null or boolean encoding as to_json, so the two outputs agree.
  field("is_correct", r.is_correct ? Json(*r.is_correct) : Json());
  out += '}';
  return out;
}

void to_json(Json& j, const DatasetScore& s) {
  j = Json::object();
  j["dataset"] = s.dataset;
  j["model_type"] = s.model_type;
  j["total_items"] = s.total_items;
  j["correct_items"] = s.correct_items;
  j["accuracy"] = s.accuracy;
  j["error_count"] = s.error_count;
  j["avg_latency_ms"] = s.avg_latency_ms;
  // Absent means are written as null, not left out.
  j["avg_ttft_ms"] = optional_number(s.avg_ttft_ms);
  j["avg_tps"] = optional_number(s.avg_tps);
  j["breakdown"] = s.breakdown;
}

void to_json(Json& j, const BenchmarkScoreReport& report) {
  j = Json::object();
  j["timestamp"] = report.timestamp;
  Json scores = Json::array();
  // Each DatasetScore is converted through its to_json overload; no scores gives an empty "scores"
  // array.
  for (const auto& s : report.scores) scores.push_back(s);
  j["scores"] = std::move(scores);
}

}  // namespace tavllm::benchmark
