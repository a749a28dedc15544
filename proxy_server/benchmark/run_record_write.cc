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
      out += "null";
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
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
          if (k > 0) out += ", ";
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
          if (!first) out += ", ";
          first = false;
          append_text(out, key);
          out += ": ";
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
  const auto key = [&out](std::string_view name, bool first = false) {
    out += first ? "{\"" : ", \"";
    out += name;  // field names need no escaping
    out += "\": ";
  };
  const auto json = [&](std::string_view name, const Json& value) {
    key(name);
    append_value(out, value, 1);
  };
  const auto integer = [&](std::string_view name, int64_t value) {
    key(name);
    append_int(out, value);
  };
  const auto boolean = [&](std::string_view name, bool value) {
    key(name);
    out += value ? "true" : "false";
  };
  const auto string = [&](std::string_view name, const std::string& value) {
    key(name);
    append_text(out, value);
  };
  key("entry_index", true);
  append_int(out, r.entry_index);
  json("conv_index", r.conv_index);
  integer("repeat", r.repeat);
  string("model_type", r.model_type);
  string("dataset", r.dataset);
  json("item_id", r.item_id);
  boolean("is_summary", r.is_summary);
  json("expected_tool_name", r.expected_tool_name);
  boolean("has_verifier", r.has_verifier);
  json("actual_has_tool_calls", r.actual_has_tool_calls);
  integer("tool_call_count", r.tool_call_count);
  json("tool_names", r.tool_names);
  boolean("name_matched", r.name_matched);
  json("verifier_passed", r.verifier_passed);
  json("verifier_reason", r.verifier_reason);
  json("response_text", r.response_text);
  json("response_tool_calls", r.response_tool_calls);
  json("finish_reason", r.finish_reason);
  json("error", r.error);
  json("latency_ms", r.latency_ms);
  json("prefill_ms", r.prefill_ms);
  json("decode_ms", r.decode_ms);
  json("ttft_ms", r.ttft_ms);
  json("tps", r.tps);
  json("total_tokens", r.total_tokens);
  json("completion_tokens", r.completion_tokens);
  json("token_count", r.token_count);
  json("score_detail", r.score_detail);
  string("timestamp", r.timestamp);
  key("is_correct");
  out += r.is_correct ? (*r.is_correct ? "true" : "false") : "null";
  out += "}\n";
}

}  // namespace tavllm::benchmark
