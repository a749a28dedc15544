// Writing run-record lines straight into an output buffer, in the form of
// the system's JSON writer (dump_json): separators ", " and ": ", strings
// with only ", \ and control characters escaped, floats in their shortest
// round-trip form. Text that is not valid UTF-8 and values nested deeper
// than a few levels are handed to dump_json itself.
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <cmath>
#include <string>
#include <string_view>

#include "benchmark/run_record_file.h"
#include "core/text.h"

namespace tavllm::benchmark {
namespace {

// Containers deeper than this are written by dump_json (no deep recursion).
constexpr int kMaxInlineDepth = 24;

constexpr auto kNeedsCare = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
  return t;
}();

void append_escape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    default: {
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(u, sizeof u);
    }
  }
}

// Whether any of the 8 bytes of `w` needs care: below 0x20, '"', '\\' or
// above 0x7F (the classic "has a zero byte" tests on shifted copies).
inline bool word_needs_care(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  const auto has_zero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  return ((w | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\')) | ((w - kOnes * 0x20) & ~w)) & kHigh) != 0;
}

// The length of the leading run of bytes that are written as they are.
size_t plain_prefix(std::string_view s) {
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, sizeof w);
    if (word_needs_care(w)) break;
  }
  while (i < s.size() && !kNeedsCare[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

void append_text(std::string& out, std::string_view s) {
  size_t i = plain_prefix(s);
  if (i == s.size()) {  // the common case: nothing to escape
    out += '"';
    out += s;
    out += '"';
    return;
  }
  bool non_ascii = false;
  for (size_t k = i; k < s.size() && !non_ascii; ++k) non_ascii = static_cast<unsigned char>(s[k]) >= 0x80;
  if (non_ascii && !text::is_valid_utf8(s)) {
    out += dump_json(Json(std::string(s)));  // its replacement of ill-formed bytes
    return;
  }
  out += '"';
  size_t run = 0;
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    append_escape(out, c);
    run = i + 1;
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

template <typename Int>
void append_int(std::string& out, Int v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void append_value(std::string& out, const Json& v, int depth) {
  switch (v.type()) {
    case Json::value_t::null:
      out.append("null", 4);
      return;
    case Json::value_t::boolean:
      if (v.get<bool>()) {
        out.append("true", 4);
      } else {
        out.append("false", 5);
      }
      return;
    case Json::value_t::number_integer:
      append_int(out, v.get<Json::number_integer_t>());
      return;
    case Json::value_t::number_unsigned:
      append_int(out, v.get<Json::number_unsigned_t>());
      return;
    case Json::value_t::number_float: {
      const double d = v.get<double>();
      if (std::isnan(d)) {
        out += "NaN";
      } else if (std::isinf(d)) {
        out += d < 0 ? "-Infinity" : "Infinity";
      } else {
        out += format_float(d);
      }
      return;
    }
    case Json::value_t::string:
      append_text(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::array:
      if (depth < kMaxInlineDepth) {
        const auto& items = v.get_ref<const Json::array_t&>();
        out += '[';
        for (size_t k = 0; k < items.size(); ++k) {
          if (k > 0) out.append(", ", 2);
          append_value(out, items[k], depth + 1);
        }
        out += ']';
        return;
      }
      break;
    case Json::value_t::object:
      if (depth < kMaxInlineDepth) {
        const auto& members = v.get_ref<const Json::object_t&>();
        out += '{';
        bool first = true;
        for (const auto& [key, value] : members) {
          if (!first) out.append(", ", 2);
          first = false;
          append_text(out, key);
          out.append(": ", 2);
          append_value(out, value, depth + 1);
        }
        out += '}';
        return;
      }
      break;
    default:
      break;  // binary or discarded: dump_json names the kind in its error
  }
  out += dump_json(v);
}

}  // namespace

void append_run_record_line(std::string& out, const BenchmarkRunRecord& r) {
  // Each member starts with one literal: separator, quoted name and ": ".
  const auto key = [&out](std::string_view prefix) { out.append(prefix.data(), prefix.size()); };
  key(R"({"entry_index": )");
  append_int(out, r.entry_index);
  key(R"(, "conv_index": )");
  append_value(out, r.conv_index, 1);
  key(R"(, "repeat": )");
  append_int(out, r.repeat);
  key(R"(, "model_type": )");
  append_text(out, r.model_type);
  key(R"(, "dataset": )");
  append_text(out, r.dataset);
  key(R"(, "item_id": )");
  append_value(out, r.item_id, 1);
  key(R"(, "is_summary": )");
  key(r.is_summary ? "true" : "false");
  key(R"(, "expected_tool_name": )");
  append_value(out, r.expected_tool_name, 1);
  key(R"(, "has_verifier": )");
  key(r.has_verifier ? "true" : "false");
  key(R"(, "actual_has_tool_calls": )");
  append_value(out, r.actual_has_tool_calls, 1);
  key(R"(, "tool_call_count": )");
  append_int(out, r.tool_call_count);
  key(R"(, "tool_names": )");
  append_value(out, r.tool_names, 1);
  key(R"(, "name_matched": )");
  key(r.name_matched ? "true" : "false");
  key(R"(, "verifier_passed": )");
  append_value(out, r.verifier_passed, 1);
  key(R"(, "verifier_reason": )");
  append_value(out, r.verifier_reason, 1);
  key(R"(, "response_text": )");
  append_value(out, r.response_text, 1);
  key(R"(, "response_tool_calls": )");
  append_value(out, r.response_tool_calls, 1);
  key(R"(, "finish_reason": )");
  append_value(out, r.finish_reason, 1);
  key(R"(, "error": )");
  append_value(out, r.error, 1);
  key(R"(, "latency_ms": )");
  append_value(out, r.latency_ms, 1);
  key(R"(, "prefill_ms": )");
  append_value(out, r.prefill_ms, 1);
  key(R"(, "decode_ms": )");
  append_value(out, r.decode_ms, 1);
  key(R"(, "ttft_ms": )");
  append_value(out, r.ttft_ms, 1);
  key(R"(, "tps": )");
  append_value(out, r.tps, 1);
  key(R"(, "total_tokens": )");
  append_value(out, r.total_tokens, 1);
  key(R"(, "completion_tokens": )");
  append_value(out, r.completion_tokens, 1);
  key(R"(, "token_count": )");
  append_value(out, r.token_count, 1);
  key(R"(, "score_detail": )");
  append_value(out, r.score_detail, 1);
  key(R"(, "timestamp": )");
  append_text(out, r.timestamp);
  key(R"(, "is_correct": )");
  key(r.is_correct ? (*r.is_correct ? "true" : "false") : "null");
  key("}\n");
}

}  // namespace tavllm::benchmark
