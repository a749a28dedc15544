// RapidJSON's SAX reader feeding a tavllm::Json tree.
//
// RapidJSON reads several times faster than nlohmann's lexer. Its rules are
// looser in two places, closed here: it reads up to the first NUL byte (the
// text is copied into a NUL-terminated buffer and the caller checks what
// follows the value), and without its own encoding check (kept off so its
// vectorised string scan stays on) it passes ill-formed UTF-8 and lone
// surrogate escapes; every string and key is checked as strict UTF-8 instead,
// which refuses both.
#include "core/json_fast_read.h"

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
  // Non-negative integers are stored unsigned and negative ones signed, as
  // the explaining reader stores them.
  bool Int(int i) { return put(Json(static_cast<Json::number_integer_t>(i))); }
  bool Uint(unsigned u) { return put(Json(static_cast<Json::number_unsigned_t>(u))); }
  bool Int64(int64_t i) { return put(Json(static_cast<Json::number_integer_t>(i))); }
  bool Uint64(uint64_t u) { return put(Json(static_cast<Json::number_unsigned_t>(u))); }
  bool Double(double d) { return put(Json(d)); }
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return false; }  // not requested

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
  // In-place reading decodes strings inside the buffer, which is ours.
  std::string buffer;
  buffer.reserve(text.size() + 1);
  buffer.append(text);
  rapidjson::InsituStringStream stream(buffer.data());
  TreeHandler handler(out);
  rapidjson::Reader reader;
  constexpr unsigned kFlags =
      rapidjson::kParseInsituFlag | rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseFullPrecisionFlag;
  const rapidjson::ParseResult result = reader.Parse<kFlags>(stream, handler);
  if (result.IsError()) return false;
  end = stream.Tell();
  return true;
}

}  // namespace tavllm::json_detail
