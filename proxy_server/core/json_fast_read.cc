// RapidJSON's SAX reader feeding a tavllm::Json tree.
//
// RapidJSON reads several times faster than nlohmann's lexer. Its rules are
// looser in two places, and its number conversion is wrong for some long
// integers; closed here: numbers are converted from their text (below), which
// also keeps the digits of integers beyond 64 bits; it reads up to the first NUL byte (the
// text is copied into a NUL-terminated buffer and the caller checks what
// follows the value), and without its own encoding check (kept off so its
// vectorised string scan stays on) it passes ill-formed UTF-8 and lone
// surrogate escapes; every string and key is checked as strict UTF-8 instead,
// which refuses both.
#include "core/json_fast_read.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#define RAPIDJSON_SSE2
#endif
#include <rapidjson/error/error.h>
#include <rapidjson/reader.h>

#include "core/json_members.h"
#include "core/text.h"

namespace tavllm::json_detail {
namespace {

class TreeHandler {
 public:
  explicit TreeHandler(Json& root) : root_(root) {}

  bool Null() { return put(Json(nullptr)); }
  bool Bool(bool b) { return put(Json(b)); }
  // Numbers arrive as their text (RapidJSON checks the grammar; its own
  // conversion misreads some integers beyond 64 bits) and are converted here,
  // correctly rounded. Non-negative integers are stored unsigned and negative
  // ones signed, as the explaining reader stores them; integers beyond 64
  // bits become big integers (their digits).
  bool RawNumber(const char* s, rapidjson::SizeType len, bool) {
    const char* end = s + len;
    if (std::find_if(s, end, [](char c) { return c == '.' || c == 'e' || c == 'E'; }) == end) {
      if (*s == '-') {
        std::int64_t i = 0;
        if (auto r = std::from_chars(s, end, i); r.ec == std::errc() && r.ptr == end) {
          return put(Json(static_cast<Json::number_integer_t>(i)));
        }
      } else {
        std::uint64_t u = 0;
        if (auto r = std::from_chars(s, end, u); r.ec == std::errc() && r.ptr == end) {
          return put(Json(static_cast<Json::number_unsigned_t>(u)));
        }
      }
      return put(json_integer(std::string_view(s, len)));
    }
    double d = 0;
    const auto r = std::from_chars(s, end, d);
    if (r.ptr != end) return false;
    if (r.ec == std::errc::result_out_of_range) {
      if (!underflows(std::string_view(s, len))) return false;  // too large: refused
      d = *s == '-' ? -0.0 : 0.0;
    } else if (r.ec != std::errc()) {
      return false;
    }
    return put(Json(d));
  }
  // Unused: numbers come as text (RawNumber).
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(int64_t) { return false; }
  bool Uint64(uint64_t) { return false; }
  bool Double(double) { return false; }

  bool String(const char* s, rapidjson::SizeType len, bool) {
    const std::string_view v(s, len);
    if (!valid_utf8(v)) return false;
    return put(Json(std::string(v)));
  }

  bool Key(const char* s, rapidjson::SizeType len, bool) {
    const std::string_view k(s, len);
    if (!valid_utf8(k)) return false;
    key_slot_ = &append_member(*stack_.back(), std::string(k), Json());
    return true;
  }

  bool StartObject() { return open(Json::value_t::object); }
  bool StartArray() { return open(Json::value_t::array); }
  bool EndObject(rapidjson::SizeType) {
    resolve_repeated_keys(*stack_.back());
    stack_.pop_back();
    return true;
  }
  bool EndArray(rapidjson::SizeType) {
    stack_.pop_back();
    return true;
  }

 private:
  // The slot the next value goes to. Pointers on the stack stay valid: a
  // container only grows while it is the innermost open one.
  Json* slot() {
    if (stack_.empty()) return &root_;
    Json* top = stack_.back();
    if (top->is_array()) return &top->get_ref<Json::array_t&>().emplace_back();
    return key_slot_;
  }
  bool put(Json&& v) {
    *slot() = std::move(v);
    return true;
  }
  // Whether a number too small or too large for a double is too small
  // (rounds to zero): its decimal magnitude is negative.
  static bool underflows(std::string_view t) {
    if (!t.empty() && t.front() == '-') t.remove_prefix(1);
    const std::size_t e = t.find_first_of("eE");
    const std::string_view mantissa = t.substr(0, e);
    long long exponent = 0;
    if (e != std::string_view::npos) {
      std::string_view x = t.substr(e + 1);
      const bool negative = !x.empty() && x.front() == '-';
      if (!x.empty() && (x.front() == '-' || x.front() == '+')) x.remove_prefix(1);
      for (char c : x) exponent = std::min<long long>(exponent * 10 + (c - '0'), 1'000'000'000);
      if (negative) exponent = -exponent;
    }
    const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
    const std::size_t first = mantissa.find_first_of("123456789");
    if (first == std::string_view::npos) return true;  // zero
    const long long magnitude =
        first < point ? static_cast<long long>(point - first) - 1 : -static_cast<long long>(first - point);
    return magnitude + exponent < 0;
  }

  // Strict UTF-8; ASCII runs, the common case, are passed 32 bytes at a time.
  static bool valid_utf8(std::string_view v) {
    std::size_t i = 0;
    while (true) {
      for (; i + 32 <= v.size(); i += 32) {
        std::uint64_t w[4];
        std::memcpy(w, v.data() + i, sizeof w);
        if ((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ull) break;
      }
      while (i < v.size() && static_cast<unsigned char>(v[i]) < 0x80) {
        ++i;
        if (i % 32 == 0) break;  // back to whole blocks
      }
      if (i == v.size()) return true;
      if (static_cast<unsigned char>(v[i]) >= 0x80) return text::is_valid_utf8(v.substr(i));
    }
  }

  bool open(Json::value_t type) {
    if (stack_.size() >= static_cast<std::size_t>(kJsonMaxDepth)) return false;
    Json* s = slot();
    *s = Json(type);
    // Most objects have a few members: one allocation instead of three.
    if (type == Json::value_t::object) s->get_ref<Json::object_t&>().reserve(4);
    stack_.push_back(s);
    return true;
  }

  Json& root_;
  std::vector<Json*> stack_;
  Json* key_slot_ = nullptr;
};

}  // namespace

bool fast_read_json(std::string_view text, Json& out, std::size_t& end) {
  // In-place reading decodes strings inside the buffer, which is ours. The
  // reader's vector loads read whole aligned 16-byte blocks, up to 15 bytes
  // past the terminating NUL: the padding keeps them inside the buffer.
  constexpr std::size_t kPadding = 16;
  std::string buffer;
  buffer.reserve(text.size() + 1 + kPadding);
  buffer.append(text);
  buffer.append(1 + kPadding, '\0');
  rapidjson::InsituStringStream stream(buffer.data());
  TreeHandler handler(out);
  rapidjson::Reader reader;
  // Iterative: no recursion, so nesting costs no stack (worker threads may
  // have small ones).
  constexpr unsigned kFlags = rapidjson::kParseInsituFlag | rapidjson::kParseStopWhenDoneFlag |
                              rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseIterativeFlag;
  const rapidjson::ParseResult result = reader.Parse<kFlags>(stream, handler);
  if (result.IsError()) return false;
  end = stream.Tell();
  return true;
}

}  // namespace tavllm::json_detail
