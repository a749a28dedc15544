// RapidJSON's SAX reader feeding a tavllm::Json tree.
//
// RapidJSON reads several times faster than nlohmann's lexer. Its rules are
// looser in two places, and its number conversion is wrong for some long
// integers; closed here: numbers are converted from their text (below), which
// also keeps the digits of integers beyond 64 bits; it reads up to the first
// NUL byte (the text is copied into a NUL-terminated buffer and the caller
// checks what follows the value), and without its own encoding check (kept
// off so its vectorised string scan stays on) it passes ill-formed UTF-8 and
// lone surrogate escapes. Instead the whole text is checked as strict UTF-8
// once, at memory speed (simdjson's vectorised check): outside strings JSON
// allows only ASCII, and escapes are ASCII, so the raw bytes of every string
// are then well-formed too. An escape decodes to well-formed UTF-8 except a
// lone low surrogate (U+DC00..U+DFFF; RapidJSON refuses a lone high one):
// only a text that may hold an escape of the surrogate range has each string
// and key checked again after decoding.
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

#include <simdjson.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/json_members.h"

namespace tavllm::json_detail {
namespace {

class TreeHandler {
 public:
  // `check_strings`: check each decoded string and key as strict UTF-8.
  TreeHandler(Json& root, bool check_strings) : root_(root), check_strings_(check_strings) {}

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
    if (check_strings_ && !simdjson::validate_utf8(v)) return false;
    return put(Json(std::string(v)));
  }

  bool Key(const char* s, rapidjson::SizeType len, bool) {
    const std::string_view k(s, len);
    if (check_strings_ && !simdjson::validate_utf8(k)) return false;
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
  const bool check_strings_;
  std::vector<Json*> stack_;
  Json* key_slot_ = nullptr;
};

// Whether the text may hold an escape of the surrogate range: a backslash,
// 'u' and 'd' or 'D' (an escaped backslash followed by "ud" counts too; that
// only costs the check of each string). 16 places at a time where SSE2 is
// there: texts hold many backslashes (escaped quotes, tool-call arguments as
// JSON text), so a search from one backslash to the next is slow.
bool may_escape_surrogate(std::string_view text) {
  const char* p = text.data();
  const std::size_t n = text.size();
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i u = _mm_set1_epi8('u');
  const __m128i d = _mm_set1_epi8('d');
  const __m128i lower = _mm_set1_epi8(0x20);
  for (; i + 18 <= n; i += 16) {
    const __m128i a = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), backslash);
    const __m128i b = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1)), u);
    const __m128i c = _mm_cmpeq_epi8(
        _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 2)), lower), d);
    if (_mm_movemask_epi8(_mm_and_si128(_mm_and_si128(a, b), c)) != 0) return true;
  }
#endif
  for (; i + 2 < n; ++i) {
    if (p[i] == '\\' && p[i + 1] == 'u' && (p[i + 2] | 0x20) == 'd') return true;
  }
  return false;
}

}  // namespace

bool fast_read_json(std::string_view text, Json& out, std::size_t& end) {
  if (!simdjson::validate_utf8(text)) return false;
  // In-place reading decodes strings inside the buffer, which is ours. The
  // reader's vector loads read whole aligned 16-byte blocks, up to 15 bytes
  // past the terminating NUL: the padding keeps them inside the buffer.
  constexpr std::size_t kPadding = 16;
  std::string buffer;
  buffer.reserve(text.size() + 1 + kPadding);
  buffer.append(text);
  buffer.append(1 + kPadding, '\0');
  rapidjson::InsituStringStream stream(buffer.data());
  TreeHandler handler(out, may_escape_surrogate(text));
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
