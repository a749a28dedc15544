// Reading run-record lines straight into records.
//
// RapidJSON's SAX reader feeds the record's fields directly; only the
// members held as Json (score_detail, tool calls, ...) become trees. The
// rules of parse_json are kept by refusing, and handing to parse_json, every
// line where this reader could differ from it: a value that is not an
// object, a typed field of another kind, an integer beyond 64 bits, a number
// out of a double's range, nesting deeper than kJsonMaxDepth, anything after
// the value. The lines come stripped and as valid UTF-8, so a string can only
// be ill-formed through a \u escape (a lone surrogate): strings are checked
// only in lines that hold one.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#define RAPIDJSON_SSE2
#endif
#include <rapidjson/error/error.h>
#include <rapidjson/reader.h>

#include "benchmark/run_record_file.h"
#include "core/errors.h"
#include "core/json_members.h"
#include "core/text.h"

namespace tavllm::benchmark {
namespace {

using json_detail::append_member;
using json_detail::resolve_repeated_keys;

// Where a top-level member's value goes.
enum class Kind : uint8_t { kSkip, kInt, kText, kBool, kOptBool, kJson };

struct Target {
  Kind kind = Kind::kSkip;
  void* field = nullptr;
};

// The number of a JSON number text as parse_json reads it, or false when
// parse_json could read it otherwise (integers beyond 64 bits, numbers out
// of a double's range).
bool convert_number(const char* s, size_t len, Json& out) {
  const char* end = s + len;
  if (std::find_if(s, end, [](char c) { return c == '.' || c == 'e' || c == 'E'; }) == end) {
    if (*s == '-') {
      int64_t i = 0;
      const auto r = std::from_chars(s, end, i);
      if (r.ec != std::errc() || r.ptr != end) return false;
      out = static_cast<Json::number_integer_t>(i);
    } else {
      uint64_t u = 0;
      const auto r = std::from_chars(s, end, u);
      if (r.ec != std::errc() || r.ptr != end) return false;
      out = static_cast<Json::number_unsigned_t>(u);
    }
    return true;
  }
  double d = 0;
  const auto r = std::from_chars(s, end, d);
  if (r.ec != std::errc() || r.ptr != end) return false;
  out = d;
  return true;
}

// The SAX handler. Top-level members go to the targets that `lookup` gives;
// values below them are built as Json (kJson) or only checked (kSkip).
template <typename Lookup>
class RecordHandler {
 public:
  RecordHandler(Lookup& lookup, bool check_strings) : lookup_(lookup), check_strings_(check_strings) {}

  bool done() const { return done_; }

  bool Null() { return put(Json(nullptr)); }
  bool Bool(bool b) { return put(Json(b)); }
  bool RawNumber(const char* s, rapidjson::SizeType len, bool) {
    Json n;
    if (!convert_number(s, len, n)) return false;
    return put(std::move(n));
  }
  // Unused: numbers come as text (RawNumber).
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(int64_t) { return false; }
  bool Uint64(uint64_t) { return false; }
  bool Double(double) { return false; }

  bool String(const char* s, rapidjson::SizeType len, bool) {
    const std::string_view v(s, len);
    if (check_strings_ && !text::is_valid_utf8(v)) return false;
    if (skipping()) return true;
    return put(Json(std::string(v)));
  }

  bool Key(const char* s, rapidjson::SizeType len, bool) {
    const std::string_view k(s, len);
    if (check_strings_ && !text::is_valid_utf8(k)) return false;
    if (stack_.empty()) {
      target_ = lookup_(k);
      return true;
    }
    if (stack_.back() != nullptr) key_slot_ = &append_member(*stack_.back(), std::string(k), Json());
    return true;
  }

  bool StartObject() {
    if (!top_open_) {
      if (done_) return false;
      top_open_ = true;
      return true;
    }
    return open(Json::value_t::object);
  }
  bool StartArray() {
    if (!top_open_) return false;  // not a record
    return open(Json::value_t::array);
  }
  bool EndObject(rapidjson::SizeType) {
    if (stack_.empty()) {
      top_open_ = false;
      done_ = true;
      return true;
    }
    if (stack_.back() != nullptr) resolve_repeated_keys(*stack_.back());
    stack_.pop_back();
    return true;
  }
  bool EndArray(rapidjson::SizeType) {
    stack_.pop_back();
    return true;
  }

 private:
  bool skipping() const { return stack_.empty() ? target_.kind == Kind::kSkip : stack_.back() == nullptr; }

  // A scalar value: into the open container, or to the member's target.
  bool put(Json&& v) {
    if (!top_open_) return false;  // a top-level scalar: not a record
    if (!stack_.empty()) {
      Json* top = stack_.back();
      if (top == nullptr) return true;
      if (top->is_array()) {
        top->get_ref<Json::array_t&>().push_back(std::move(v));
      } else {
        *key_slot_ = std::move(v);
      }
      return true;
    }
    return deliver(std::move(v));
  }

  bool deliver(Json&& v) {
    switch (target_.kind) {
      case Kind::kSkip:
        return true;
      case Kind::kInt: {
        auto& out = *static_cast<int64_t*>(target_.field);
        if (v.is_number_integer() && !v.is_number_unsigned()) {
          out = v.get<int64_t>();
          return true;
        }
        if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
          out = static_cast<int64_t>(v.get<uint64_t>());
          return true;
        }
        return false;
      }
      case Kind::kText:
        if (!v.is_string()) return false;
        *static_cast<std::string*>(target_.field) = std::move(v.get_ref<std::string&>());
        return true;
      case Kind::kBool:
        if (!v.is_boolean()) return false;
        *static_cast<bool*>(target_.field) = v.get<bool>();
        return true;
      case Kind::kOptBool: {
        auto& out = *static_cast<std::optional<bool>*>(target_.field);
        if (v.is_null()) {
          out.reset();
          return true;
        }
        if (!v.is_boolean()) return false;
        out = v.get<bool>();
        return true;
      }
      case Kind::kJson:
        *static_cast<Json*>(target_.field) = std::move(v);
        return true;
    }
    return false;
  }

  bool open(Json::value_t type) {
    // The top object is level 1; a member's container is level 2.
    if (stack_.size() + 1 >= static_cast<size_t>(kJsonMaxDepth)) return false;
    Json* slot = nullptr;
    if (stack_.empty()) {
      if (target_.kind == Kind::kJson) {
        slot = static_cast<Json*>(target_.field);
      } else if (target_.kind != Kind::kSkip) {
        return false;  // a typed field given a container: the record type decides
      }
    } else if (Json* top = stack_.back(); top != nullptr) {
      slot = top->is_array() ? &top->get_ref<Json::array_t&>().emplace_back() : key_slot_;
    }
    if (slot != nullptr) {
      *slot = Json(type);
      if (type == Json::value_t::object) slot->get_ref<Json::object_t&>().reserve(4);
    }
    stack_.push_back(slot);
    return true;
  }

  Lookup& lookup_;
  bool check_strings_;
  bool top_open_ = false;
  bool done_ = false;
  Target target_{};
  std::vector<Json*> stack_;  // open containers below the top object; null = skipped
  Json* key_slot_ = nullptr;
};

// Equality of short names without a library call per comparison.
inline bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  size_t i = 0;
  for (; i + 8 <= a.size(); i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) return false;
  }
  for (; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// The record's fields by member name; the members usually come in field
// order, so the field after the last one found is tried first.
class RecordFields {
 public:
  explicit RecordFields(BenchmarkRunRecord& r)
      : targets_{{
            {Kind::kInt, &r.entry_index},           {Kind::kJson, &r.conv_index},
            {Kind::kInt, &r.repeat},                {Kind::kText, &r.model_type},
            {Kind::kText, &r.dataset},              {Kind::kJson, &r.item_id},
            {Kind::kBool, &r.is_summary},           {Kind::kJson, &r.expected_tool_name},
            {Kind::kBool, &r.has_verifier},         {Kind::kJson, &r.actual_has_tool_calls},
            {Kind::kInt, &r.tool_call_count},       {Kind::kJson, &r.tool_names},
            {Kind::kBool, &r.name_matched},         {Kind::kJson, &r.verifier_passed},
            {Kind::kJson, &r.verifier_reason},      {Kind::kJson, &r.response_text},
            {Kind::kJson, &r.response_tool_calls},  {Kind::kJson, &r.finish_reason},
            {Kind::kJson, &r.error},                {Kind::kJson, &r.latency_ms},
            {Kind::kJson, &r.prefill_ms},           {Kind::kJson, &r.decode_ms},
            {Kind::kJson, &r.ttft_ms},              {Kind::kJson, &r.tps},
            {Kind::kJson, &r.total_tokens},         {Kind::kJson, &r.completion_tokens},
            {Kind::kJson, &r.token_count},          {Kind::kJson, &r.score_detail},
            {Kind::kText, &r.timestamp},            {Kind::kOptBool, &r.is_correct},
        }} {}

  Target operator()(std::string_view key) {
    static constexpr std::string_view kNames[kCount] = {
        "entry_index",       "conv_index",       "repeat",        "model_type",
        "dataset",           "item_id",          "is_summary",    "expected_tool_name",
        "has_verifier",      "actual_has_tool_calls", "tool_call_count", "tool_names",
        "name_matched",      "verifier_passed",  "verifier_reason", "response_text",
        "response_tool_calls", "finish_reason",  "error",         "latency_ms",
        "prefill_ms",        "decode_ms",        "ttft_ms",       "tps",
        "total_tokens",      "completion_tokens", "token_count",  "score_detail",
        "timestamp",         "is_correct"};
    for (size_t n = 0; n < kCount; ++n) {
      const size_t i = (next_ + n) % kCount;
      if (same_name(kNames[i], key)) {
        next_ = i + 1;
        return targets_[i];
      }
    }
    return {};
  }

 private:
  static constexpr size_t kCount = 30;
  std::array<Target, kCount> targets_;
  size_t next_ = 0;
};

class KeyFields {
 public:
  explicit KeyFields(RunRecordKeyMembers& m) : m_(m) {}
  Target operator()(std::string_view key) {
    std::optional<Json>* slot = key == "dataset"      ? &m_.dataset
                                : key == "item_id"    ? &m_.item_id
                                : key == "repeat"     ? &m_.repeat
                                : key == "model_type" ? &m_.model_type
                                                      : nullptr;
    if (slot == nullptr) return {};
    if (!*slot) slot->emplace();
    return {Kind::kJson, &**slot};
  }

 private:
  RunRecordKeyMembers& m_;
};

}  // namespace

struct RunRecordParser::Impl {
  // In-place reading decodes strings inside the buffer. The reader's vector
  // loads read whole aligned 16-byte blocks, up to 15 bytes past the
  // terminating NUL: the padding keeps them inside the buffer.
  static constexpr size_t kPadding = 16;
  std::string buffer;
  rapidjson::Reader reader;

  template <typename Lookup>
  bool read(std::string_view text, Lookup& lookup) {
    buffer.assign(text);
    buffer.append(1 + kPadding, '\0');
    const bool check_strings = text.find("\\u") != std::string_view::npos;
    rapidjson::InsituStringStream stream(buffer.data());
    RecordHandler<Lookup> handler(lookup, check_strings);
    // Iterative: no recursion, so nesting costs no stack.
    constexpr unsigned kFlags = rapidjson::kParseInsituFlag | rapidjson::kParseStopWhenDoneFlag |
                                rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseIterativeFlag;
    const rapidjson::ParseResult result = reader.Parse<kFlags>(stream, handler);
    return !result.IsError() && handler.done() && stream.Tell() == text.size();
  }
};

RunRecordParser::RunRecordParser() : impl_(std::make_unique<Impl>()) {}
RunRecordParser::~RunRecordParser() = default;

std::optional<BenchmarkRunRecord> RunRecordParser::read_record(std::string_view text, std::string& error) {
  std::optional<BenchmarkRunRecord> record(std::in_place);  // built in place, returned without a copy
  {
    RecordFields fields(*record);
    if (impl_->read(text, fields)) return record;
  }
  try {
    record = run_record_from_json(parse_json(text));
  } catch (const Error& e) {
    error = e.what();
    record.reset();
  }
  return record;
}

RunRecordParser::KeyStatus RunRecordParser::read_key_members(std::string_view text, RunRecordKeyMembers& out) {
  out = {};
  KeyFields fields(out);
  if (impl_->read(text, fields)) return KeyStatus::kKey;
  out = {};
  const auto value = try_parse_json(text);
  if (!value) return KeyStatus::kNotJson;
  if (!value->is_object()) return KeyStatus::kNotObject;
  const auto take = [&](const char* key, std::optional<Json>& slot) {
    const auto it = value->find(key);
    if (it != value->end()) slot = *it;
  };
  take("dataset", out.dataset);
  take("item_id", out.item_id);
  take("repeat", out.repeat);
  take("model_type", out.model_type);
  return KeyStatus::kKey;
}

}  // namespace tavllm::benchmark
