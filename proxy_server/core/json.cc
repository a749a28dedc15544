#include "core/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <unicode/uchar.h>

#include "core/errors.h"
#include "core/json_fast_read.h"
#include "core/json_members.h"
#include "core/keyed_hash.h"

namespace tavllm {
namespace {

using ObjectEntry = Json::object_t::value_type;

// ---------------------------------------------------------------------------
// UTF-8
//
// json.cc decodes on its own so that the JSON rules do not depend on the text
// library. Ill-formed input is split into maximal ill-formed subparts, each of
// which stands for one U+FFFD (Unicode's best practice, as Python's "replace").

constexpr char32_t kReplacement = 0xFFFD;

struct Utf8Unit {
  char32_t cp;   // kReplacement when !valid
  size_t len;    // bytes consumed, >= 1
  bool valid;
};

// REQUIRES: i < s.size().
Utf8Unit decode_at(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  size_t trail;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the first trail byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    trail = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    trail = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;       // no overlongs
    else if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    trail = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;       // no overlongs
    else if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {kReplacement, 1, false};
  }
  for (size_t j = 1; j <= trail; ++j) {
    if (i + j >= s.size()) return {kReplacement, j, false};
    const auto b = static_cast<unsigned char>(s[i + j]);
    if (b < lo || b > hi) return {kReplacement, j, false};
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, trail + 1, true};
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

constexpr char kHexDigits[] = "0123456789abcdef";

// Appends `prefix` and then `digits` lower-case hex digits of `v`.
void append_hex(std::string& out, const char* prefix, uint32_t v, int digits) {
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kHexDigits[(v >> shift) & 0xF]);
  }
}

// ---------------------------------------------------------------------------
// Reading

// The reader's own explanation without its "[json.exception...] " and
// "parse error at line L, column C: " prefixes, and without the echo of the
// last token, which can be long and need not be valid UTF-8.
std::string reader_reason(std::string_view what, std::string_view last_token) {
  if (what.substr(0, 1) == "[") {
    if (const auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  if (what.substr(0, 11) == "parse error") {
    if (const auto colon = what.find(": "); colon != std::string_view::npos) {
      what.remove_prefix(colon + 2);
    }
  }
  const std::string echo = "; last read: '" + std::string(last_token) + "'";
  std::string reason(what);
  if (const auto at = reason.find(echo); at != std::string::npos) reason.erase(at, echo.size());
  return reason;
}

// The explaining reader's events carry floats as long double: its lexer
// converts every number that does not fit 64 bits to the float type before
// the builder sees the text, and a double would overflow for integers of
// more than 308 digits. A long double holds integers of up to 4,932 digits,
// beyond kJsonMaxIntegerDigits; the builder converts from the text itself.
using WideJson = nlohmann::basic_json<nlohmann::ordered_map, std::vector, std::string, bool, std::int64_t,
                                      std::uint64_t, long double>;
static_assert(std::numeric_limits<long double>::max_exponent10 > static_cast<int>(kJsonMaxIntegerDigits));

// Why a number was refused.
enum class NumberError { kNone, kTooManyDigits, kOutOfRange };

// Builds the value from the reader's events. Besides what the stock builder
// does, it refuses nesting deeper than kJsonMaxDepth, integers longer than
// kJsonMaxIntegerDigits and floats beyond the range of a double. The reader
// itself is iterative, so the depth limit is what keeps consumers of the
// value (which may recurse) safe.
class DomBuilder {
 public:
  explicit DomBuilder(Json& root) : root_(root) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) {
    ++numbers_;
    return put(Json(v));
  }
  bool number_unsigned(Json::number_unsigned_t v) {
    ++numbers_;
    return put(Json(v));
  }
  // An integer too large for 64 bits arrives as a float; its text keeps
  // the digits. Floats are read from the text too, correctly rounded to a
  // double as the fast reader reads them.
  bool number_float(WideJson::number_float_t wide, const std::string& text) {
    ++numbers_;
    if (text.find_first_of(".eE") == std::string::npos) {
      if (text.size() - (text.front() == '-') > kJsonMaxIntegerDigits) {
        number_error_ = NumberError::kTooManyDigits;
        return false;
      }
      return put(json_integer(text));
    }
    double d = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), d);
    if (r.ec == std::errc::result_out_of_range) {
      if (std::fabs(wide) >= 1) {
        number_error_ = NumberError::kOutOfRange;
        return false;
      }
      d = std::signbit(wide) ? -0.0 : 0.0;  // underflow
    }
    return put(Json(d));
  }
  bool string(std::string& v) { return put(Json(std::move(v))); }
  bool binary(Json::binary_t&) { return false; }  // never produced by JSON text

  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  // A repeated key keeps its first position and takes the value read last,
  // resolved once the object is complete (a look-up per member would make
  // large objects quadratic).
  bool end_object() {
    json_detail::resolve_repeated_keys(*stack_.back());
    return close();
  }
  bool end_array() { return close(); }

  bool key(std::string& k) {
    key_slot_ = &json_detail::append_member(*stack_.back(), std::move(k), Json());
    return true;
  }

  bool parse_error(std::size_t position, const std::string& last_token,
                   const Json::exception& ex) {
    // The lexer's own overflow (beyond even a long double) names the whole
    // token; it is refused like the numbers the builder refuses.
    constexpr int kNumberOverflow = 406;
    if (ex.id == kNumberOverflow) {
      ++numbers_;
      number_error_ = last_token.find_first_of(".eE") == std::string::npos ? NumberError::kTooManyDigits
                                                                          : NumberError::kOutOfRange;
      return false;
    }
    error_position_ = position;
    error_reason_ = reader_reason(ex.what(), last_token);
    return false;
  }

  bool too_deep() const { return too_deep_; }
  NumberError number_error() const { return number_error_; }
  // Numbers read so far, the refused one included (1-based index of it).
  std::size_t numbers() const { return numbers_; }
  std::size_t error_position() const { return error_position_; }
  const std::string& error_reason() const { return error_reason_; }

 private:
  // The slot the next value goes to. The pointers on the stack stay valid:
  // a container only grows while it is the innermost open one.
  Json* slot() {
    if (stack_.empty()) return &root_;
    Json* top = stack_.back();
    if (top->is_array()) return &top->emplace_back();
    return key_slot_;
  }
  bool put(Json&& v) {
    *slot() = std::move(v);
    return true;
  }
  bool open(Json&& v) {
    if (stack_.size() >= static_cast<std::size_t>(kJsonMaxDepth)) {
      too_deep_ = true;
      return false;
    }
    Json* s = slot();
    *s = std::move(v);
    stack_.push_back(s);
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  Json& root_;
  std::vector<Json*> stack_;
  Json* key_slot_ = nullptr;
  bool too_deep_ = false;
  NumberError number_error_ = NumberError::kNone;
  std::size_t numbers_ = 0;
  std::size_t error_position_ = 0;
  std::string error_reason_;
};

// Byte offset of the bracket that opens nesting level kJsonMaxDepth + 1.
// Only called after the builder refused the depth, so such a bracket exists.
std::size_t find_too_deep_offset(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kJsonMaxDepth) return i;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return text.size();
}

// Byte offset of the `index`-th number (1-based) outside strings. Only
// called after the builder refused that number, so the text before it is
// valid JSON, where every '-' or digit outside a string is part of a number.
std::size_t find_number_offset(std::string_view text, std::size_t index) {
  bool in_string = false, in_number = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    const bool starts = (c >= '0' && c <= '9') || c == '-';
    if (!in_number && starts) {
      if (--index == 0) return i;
      in_number = true;
    } else if (!starts && c != '+' && c != '.' && c != 'e' && c != 'E') {
      in_number = false;
    }
    if (c == '"') in_string = true;
  }
  return text.size();
}

// "<reason>: line L column C (char N)", counting characters (code points,
// an ill-formed byte counting as one) like the scripting-language reader the
// system's messages follow.
[[noreturn]] void throw_decode_error(std::string_view text, std::string_view reason,
                                     std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1, column = 1, chars = 0;
  for (std::size_t i = 0; i < offset;) {
    const Utf8Unit u = decode_at(text, i);
    i += u.len;
    ++chars;
    if (u.cp == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  std::string message(reason);
  message += ": line " + std::to_string(line) + " column " + std::to_string(column) +
             " (char " + std::to_string(chars) + ")";
  throw JsonDecodeError(message);
}

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// Returns true on success. On failure fills `builder`'s error state (or
// `bom` for a leading byte-order mark) and returns false.
bool parse_into(std::string_view text, DomBuilder& builder, bool& bom) {
  // The stock reader skips a byte-order mark; a document that starts with one
  // is malformed here.
  bom = text.substr(0, kUtf8Bom.size()) == kUtf8Bom;
  if (bom) return false;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  const bool ok = WideJson::sax_parse(first, last, &builder, WideJson::input_format_t::json,
                                      /*strict=*/true, /*ignore_comments=*/false);
  return ok;
}

// ---------------------------------------------------------------------------
// Float text

void append_float(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "nan";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  // Shortest round-trip digits in exponent form, "[-]d[.ddd]e[+-]XX[X]",
  // rearranged in a local buffer and appended once: growing the output piece
  // by piece is a large part of writing float-heavy documents.
  char buf[40];
  const char* const e = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
  char text[48];
  char* w = text;
  const char* p = buf;
  if (*p == '-') *w++ = *p++;
  const char lead = *p++;
  const char* frac = p;  // fraction digits, after the '.'
  if (*p == '.') ++frac;
  const char* x = frac;
  while (*x != 'e') ++x;
  const std::size_t nfrac = static_cast<std::size_t>(x - frac);
  const bool exp_negative = x[1] == '-';
  int exp = 0;
  for (const char* d = x + 2; d < e; ++d) exp = exp * 10 + (*d - '0');
  if (exp_negative) exp = -exp;

  if (exp < -4 || exp >= 16) {
    *w++ = lead;
    if (nfrac > 0) {
      *w++ = '.';
      std::memcpy(w, frac, nfrac);
      w += nfrac;
    }
    *w++ = 'e';
    *w++ = exp < 0 ? '-' : '+';
    const int a = exp < 0 ? -exp : exp;
    if (a >= 100) *w++ = static_cast<char>('0' + a / 100);
    *w++ = static_cast<char>('0' + a / 10 % 10);
    *w++ = static_cast<char>('0' + a % 10);
  } else if (exp >= 0) {
    // exp digits of the fraction belong to the integer part.
    const auto int_frac = static_cast<std::size_t>(exp);
    *w++ = lead;
    if (nfrac <= int_frac) {
      std::memcpy(w, frac, nfrac);
      w += nfrac;
      std::memset(w, '0', int_frac - nfrac);
      w += int_frac - nfrac;
      *w++ = '.';
      *w++ = '0';
    } else {
      std::memcpy(w, frac, int_frac);
      w += int_frac;
      *w++ = '.';
      std::memcpy(w, frac + int_frac, nfrac - int_frac);
      w += nfrac - int_frac;
    }
  } else {
    *w++ = '0';
    *w++ = '.';
    const auto zeros = static_cast<std::size_t>(-exp - 1);
    std::memset(w, '0', zeros);
    w += zeros;
    *w++ = lead;
    std::memcpy(w, frac, nfrac);
    w += nfrac;
  }
  out.append(text, static_cast<std::size_t>(w - text));
}

template <typename Int>
void append_int(std::string& out, Int v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// ---------------------------------------------------------------------------
// Container walk shared by the JSON writer and the text form
//
// Iterative, so values built in code of any depth are written without
// recursion. The emitter writes scalars and keys; the walk writes brackets,
// separators and indentation.

struct Layout {
  std::string_view item_separator;
  std::string_view key_separator;
  int indent = -1;  // < 0: one line
  bool sort_keys = false;
};

const Json::object_t& object_of(const Json& v) { return v.get_ref<const Json::object_t&>(); }
const Json::array_t& array_of(const Json& v) { return v.get_ref<const Json::array_t&>(); }

bool is_container(const Json& v) { return v.is_array() || v.is_object(); }

// One open container of a walk.
struct WalkFrame {
  const Json* node;
  std::size_t next = 0;
  std::size_t size = 0;
  std::vector<const ObjectEntry*> sorted;  // members in key order when sorting
};

// `stack` is the walk's working space, empty on entry and on return; a
// caller writing many values passes the same one to spare its allocation.
template <typename Emitter>
void walk(std::string& out, const Json& root, const Layout& layout, Emitter& emit, std::vector<WalkFrame>& stack) {
  if (!is_container(root)) {
    emit.scalar(out, root);
    return;
  }
  using Frame = WalkFrame;
  stack.clear();  // a walk that threw may have left frames behind

  // Writes an opening bracket, or the whole container when it is empty.
  auto open = [&](const Json& v) {
    const bool object = v.is_object();
    const std::size_t size = object ? object_of(v).size() : array_of(v).size();
    if (size == 0) {
      out += object ? "{}" : "[]";
      return;
    }
    out.push_back(object ? '{' : '[');
    Frame f{&v, 0, size, {}};
    if (object && layout.sort_keys) {
      f.sorted.reserve(size);
      for (const auto& entry : object_of(v)) f.sorted.push_back(&entry);
      // Byte order of UTF-8 is code point order.
      std::sort(f.sorted.begin(), f.sorted.end(),
                [](const ObjectEntry* a, const ObjectEntry* b) { return a->first < b->first; });
    }
    stack.push_back(std::move(f));
  };
  auto newline = [&](std::size_t level) {
    out.push_back('\n');
    out.append(level * static_cast<std::size_t>(layout.indent), ' ');
  };

  open(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.size) {
      const bool object = f.node->is_object();
      stack.pop_back();
      if (layout.indent >= 0) newline(stack.size());
      out.push_back(object ? '}' : ']');
      continue;
    }
    if (f.next > 0) out += layout.item_separator;
    if (layout.indent >= 0) newline(stack.size());
    const Json* child;
    if (f.node->is_object()) {
      const ObjectEntry& entry = f.sorted.empty() ? object_of(*f.node).begin()[static_cast<std::ptrdiff_t>(f.next)] : *f.sorted[f.next];
      emit.key(out, entry.first);
      out += layout.key_separator;
      child = &entry.second;
    } else {
      child = &array_of(*f.node)[f.next];
    }
    ++f.next;  // before open(), which may reallocate the stack
    if (is_container(*child)) {
      open(*child);
    } else {
      emit.scalar(out, *child);
    }
  }
}

// ---------------------------------------------------------------------------
// JSON writer

// Byte classes of the string writer's fast path.
enum ByteClass : unsigned char {
  kPlain,    // written as is
  kEscape,   // ", \ and control characters: always escaped
  kHtml,     // < > & ': escaped when HTML-safe
  kDelete,   // 0x7F: escaped only when ASCII-only
  kNonAscii  // lead or trail byte: decoded
};

constexpr auto kByteClasses = [] {
  std::array<ByteClass, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (c < 0x20 || c == '"' || c == '\\') t[c] = kEscape;
    else if (c == '<' || c == '>' || c == '&' || c == '\'') t[c] = kHtml;
    else if (c == 0x7F) t[c] = kDelete;
    else if (c >= 0x80) t[c] = kNonAscii;
    else t[c] = kPlain;
  }
  return t;
}();

class JsonEmitter {
 public:
  explicit JsonEmitter(const DumpOptions& o) : ensure_ascii_(o.ensure_ascii), html_safe_(o.html_safe) {}

  void key(std::string& out, std::string_view s) const { string(out, s); }

  void scalar(std::string& out, const Json& v) const {
    switch (v.type()) {
      case Json::value_t::null: out += "null"; break;
      case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
      case Json::value_t::number_integer: append_int(out, v.get<Json::number_integer_t>()); break;
      case Json::value_t::number_unsigned: append_int(out, v.get<Json::number_unsigned_t>()); break;
      case Json::value_t::number_float: {
        const double d = v.get<double>();
        if (std::isnan(d)) out += "NaN";
        else if (std::isinf(d)) out += d < 0 ? "-Infinity" : "Infinity";
        else append_float(out, d);
        break;
      }
      case Json::value_t::string: string(out, v.get_ref<const std::string&>()); break;
      case Json::value_t::binary:
        if (is_big_integer(v)) {
          out += big_integer_digits(v);
          break;
        }
        throw TypeError("Object of type bytes is not JSON serializable");
      default:  // discarded: a parser-internal marker, not a value
        throw TypeError("Object of type discarded is not JSON serializable");
    }
  }

  // Text with a separator's '<', '>', '&' and '\'' escaped when HTML-safe
  // (the HTML-safe form escapes these characters in the whole document).
  std::string separator(std::string_view s) const {
    std::string r;
    for (char c : s) {
      if (html_safe_ && kByteClasses[static_cast<unsigned char>(c)] == kHtml) {
        append_hex(r, "\\u", static_cast<unsigned char>(c), 4);
      } else {
        r.push_back(c);
      }
    }
    return r;
  }

  void string(std::string& out, std::string_view s) const {
    out.reserve(out.size() + s.size() + 2);
    out.push_back('"');
    std::size_t run = 0;  // start of bytes not yet copied
    // Printable ASCII is written as it is unless a form asks for escapes:
    // skipped eight bytes at a time.
    std::size_t i = (ensure_ascii_ || html_safe_) ? 0 : plain_ascii_prefix(s);
    while (i < s.size()) {
      const auto c = static_cast<unsigned char>(s[i]);
      switch (kByteClasses[c]) {
        case kPlain:
          ++i;
          continue;
        case kHtml:
          if (!html_safe_) {
            ++i;
            continue;
          }
          break;
        case kDelete:
          if (!ensure_ascii_) {
            ++i;
            continue;
          }
          break;
        case kNonAscii: {
          const Utf8Unit u = decode_at(s, i);
          if (u.valid && !ensure_ascii_) {
            i += u.len;
            continue;
          }
          out.append(s.data() + run, i - run);
          if (ensure_ascii_) {
            append_escaped_code_point(out, u.cp);
          } else {
            append_utf8(out, kReplacement);
          }
          i += u.len;
          run = i;
          continue;
        }
        case kEscape:
          break;
      }
      out.append(s.data() + run, i - run);
      append_escaped_ascii(out, static_cast<char>(c));
      run = ++i;
    }
    out.append(s.data() + run, s.size() - run);
    out.push_back('"');
  }

 private:
  // Whether one of the 8 bytes of `w` is below 0x20, '"', '\\' or above
  // 0x7F (the "has a zero byte" test on shifted copies).
  static bool word_has_special(uint64_t w) {
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHigh = 0x8080808080808080ull;
    const auto has_zero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
    return ((w | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\')) | ((w - kOnes * 0x20) & ~w)) & kHigh) != 0;
  }

  // Length of the leading run of `s` in whole words free of such bytes.
  static std::size_t plain_ascii_prefix(std::string_view s) {
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, sizeof w);
      if (word_has_special(w)) break;
    }
    return i;
  }

  static void append_escaped_ascii(std::string& out, char c) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default: append_hex(out, "\\u", static_cast<unsigned char>(c), 4);
    }
  }

  static void append_escaped_code_point(std::string& out, char32_t cp) {
    if (cp < 0x10000) {
      append_hex(out, "\\u", cp, 4);
    } else {
      const char32_t v = cp - 0x10000;
      append_hex(out, "\\u", 0xD800 + (v >> 10), 4);
      append_hex(out, "\\u", 0xDC00 + (v & 0x3FF), 4);
    }
  }

  bool ensure_ascii_;
  bool html_safe_;
};

// ---------------------------------------------------------------------------
// Text form

// Printable as the scripting language defines it: everything but the general
// categories Cc, Cf, Cs, Co, Cn, Zl, Zp and Zs, except that the space is
// printable.
bool is_printable(char32_t cp) {
  if (cp == ' ') return true;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

// Quoted text: single quotes unless the text holds a single quote and no
// double quote. Ill-formed bytes read as U+FFFD.
void append_repr_string(std::string& out, std::string_view s) {
  const bool has_single = s.find('\'') != std::string_view::npos;
  const bool has_double = s.find('"') != std::string_view::npos;
  const char quote = has_single && !has_double ? '"' : '\'';
  out.reserve(out.size() + s.size() + 2);
  out.push_back(quote);
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Unit u = decode_at(s, i);
    const char32_t cp = u.cp;
    if (cp < 0x80) {
      const char c = static_cast<char>(cp);
      if (c == quote || c == '\\') {
        out.push_back('\\');
        out.push_back(c);
      } else if (c == '\t') {
        out += "\\t";
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (cp < 0x20 || cp == 0x7F) {
        append_hex(out, "\\x", cp, 2);
      } else {
        out.push_back(c);
      }
    } else if (is_printable(cp)) {
      if (u.valid) out.append(s.data() + i, u.len);
      else append_utf8(out, cp);
    } else if (cp <= 0xFF) {
      append_hex(out, "\\x", cp, 2);
    } else if (cp <= 0xFFFF) {
      append_hex(out, "\\u", cp, 4);
    } else {
      append_hex(out, "\\U", cp, 8);
    }
    i += u.len;
  }
  out.push_back(quote);
}

struct ReprEmitter {
  void key(std::string& out, std::string_view s) const { append_repr_string(out, s); }
  void scalar(std::string& out, const Json& v) const {
    switch (v.type()) {
      case Json::value_t::null: out += "None"; break;
      case Json::value_t::boolean: out += v.get<bool>() ? "True" : "False"; break;
      case Json::value_t::number_integer: append_int(out, v.get<Json::number_integer_t>()); break;
      case Json::value_t::number_unsigned: append_int(out, v.get<Json::number_unsigned_t>()); break;
      case Json::value_t::number_float: append_float(out, v.get<double>()); break;
      case Json::value_t::string: append_repr_string(out, v.get_ref<const std::string&>()); break;
      case Json::value_t::binary: {
        if (is_big_integer(v)) {
          out += big_integer_digits(v);
          break;
        }
        out += "b'";
        for (const auto b : v.get_binary()) append_hex(out, "\\x", b, 2);
        out += "'";
        break;
      }
      default: out += "None"; break;
    }
  }
};

// ---------------------------------------------------------------------------
// Equality

// An integer of either stored kind as sign and magnitude.
struct WideInt {
  bool negative;
  std::uint64_t magnitude;
};

WideInt wide_int(const Json& v) {
  if (v.is_number_unsigned()) return {false, v.get<std::uint64_t>()};
  const auto s = v.get<std::int64_t>();
  return s < 0 ? WideInt{true, std::uint64_t{0} - static_cast<std::uint64_t>(s)}
               : WideInt{false, static_cast<std::uint64_t>(s)};
}

// Exact: 2**53 + 1 differs from the double 2**53.
bool int_equals_double(WideInt x, double d) {
  if (!std::isfinite(d) || std::trunc(d) != d) return false;
  if (d == 0) return x.magnitude == 0;
  const double m = std::fabs(d);
  if (m >= 18446744073709551616.0) return false;  // 2**64: beyond any stored integer
  return (d < 0) == x.negative && static_cast<std::uint64_t>(m) == x.magnitude;
}

bool numbers_equal(const Json& a, const Json& b) {
  if (is_big_integer(a) || is_big_integer(b)) return compare_json_numbers(a, b) == 0;
  const bool af = a.is_number_float(), bf = b.is_number_float();
  if (af && bf) return a.get<double>() == b.get<double>();
  if (af) return int_equals_double(wide_int(b), a.get<double>());
  if (bf) return int_equals_double(wide_int(a), b.get<double>());
  const WideInt x = wide_int(a), y = wide_int(b);
  return x.magnitude == y.magnitude && (x.negative == y.negative || x.magnitude == 0);
}

// Kinds that can ever be equal; numbers of every stored kind share one.
int equality_kind(const Json& v) {
  if (is_json_number(v)) return 100;
  return static_cast<int>(v.type());
}

// Objects with at most this many members are matched by linear search when
// their key orders differ; larger ones through a sorted index.
constexpr std::size_t kLinearMatchLimit = 16;

}  // namespace

// ---------------------------------------------------------------------------

namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Outcome of reading: a value, or the reason and byte offset of the error.
struct ReadResult {
  bool ok = false;
  std::string reason;
  std::size_t offset = 0;
};

constexpr std::string_view kExtraData = "Extra data";

// Reads `text` into `out`. `explain` asks for the reason of a failure (the
// explaining reader runs again over malformed text only).
ReadResult read_json(std::string_view text, Json& out, bool explain) {
  if (text.substr(0, kUtf8Bom.size()) == kUtf8Bom) return {false, "Unexpected UTF-8 BOM", 0};
  std::size_t end = 0;
  if (json_detail::fast_read_json(text, out, end)) {
    while (end < text.size() && is_json_space(text[end])) ++end;
    // Anything but white space after the value is refused, a NUL byte too.
    if (end == text.size()) return {true, {}, 0};
    return {false, std::string(kExtraData), end};
  }
  out = Json();
  DomBuilder builder(out);
  bool bom = false;
  if (parse_into(text, builder, bom)) {
    // This reader ends the text at a NUL byte; what follows it is extra.
    if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
      return {false, std::string(kExtraData), nul};
    }
    return {true, {}, 0};
  }
  if (!explain) return {false, {}, 0};
  if (builder.too_deep()) {
    return {false, "Nesting deeper than " + std::to_string(kJsonMaxDepth) + " levels",
            find_too_deep_offset(text)};
  }
  if (builder.number_error() != NumberError::kNone) {
    return {false,
            builder.number_error() == NumberError::kTooManyDigits
                ? "Integer of more than " + std::to_string(kJsonMaxIntegerDigits) + " digits"
                : std::string("Number out of range"),
            find_number_offset(text, builder.numbers())};
  }
  // The reader reports how many bytes it consumed; the offending one is the last.
  const std::size_t pos = builder.error_position();
  return {false, builder.error_reason(), pos > 0 ? pos - 1 : 0};
}

}  // namespace

Json parse_json(std::string_view text) {
  Json out;
  ReadResult r = read_json(text, out, /*explain=*/true);
  if (!r.ok) throw_decode_error(text, r.reason, r.offset);
  return out;
}

std::optional<Json> try_parse_json(std::string_view text) noexcept {
  try {
    Json out;
    if (read_json(text, out, /*explain=*/false).ok) return out;
    return std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
}

void append_json(std::string& out, const Json& value) {
  static const DumpOptions kDefaults;
  const JsonEmitter emitter(kDefaults);
  const Layout layout{", ", ": ", -1, false};
  thread_local std::vector<WalkFrame> stack;
  walk(out, value, layout, emitter, stack);
}

void append_json_string(std::string& out, std::string_view text) {
  static const DumpOptions kDefaults;
  JsonEmitter(kDefaults).string(out, text);
}

std::string dump_json(const Json& value, const DumpOptions& options) {
  JsonEmitter emitter(options);
  const bool indented = options.indent.has_value();
  const std::string item_sep =
      emitter.separator(options.item_separator ? *options.item_separator : indented ? "," : ", ");
  const std::string key_sep = emitter.separator(options.key_separator ? *options.key_separator : ": ");
  Layout layout{item_sep, key_sep, indented ? std::max(0, *options.indent) : -1, options.sort_keys};
  std::string out;
  // A large container needs at least a few bytes per item: reserving them
  // at once spares most of the copies of a growing output.
  const std::size_t items = value.is_array()    ? array_of(value).size()
                            : value.is_object() ? object_of(value).size() * 2
                                                : 0;
  out.reserve(std::max<std::size_t>(128, items * 8));
  std::vector<WalkFrame> stack;
  walk(out, value, layout, emitter, stack);
  return out;
}

std::string format_float(double value) {
  std::string out;
  append_float(out, value);
  return out;
}

bool json_equal(const Json& a, const Json& b, const JsonEqualOptions& options) {
  // Scalars, the common case, compare without the walk's allocation.
  const bool bool_as_number = options.bools_as_numbers && (a.is_boolean() || b.is_boolean());
  if ((!is_container(a) || !is_container(b)) && !bool_as_number) {
    if (equality_kind(a) != equality_kind(b)) return false;
    if (is_json_number(a)) return numbers_equal(a, b);
    return a == b;  // null, boolean, string, binary
  }
  std::vector<std::pair<const Json*, const Json*>> pending{{&a, &b}};
  while (!pending.empty()) {
    const auto [x, y] = pending.back();
    pending.pop_back();
    if (options.bools_as_numbers && (x->is_boolean() || y->is_boolean())) {
      const auto as_number = [](const Json& v) { return v.is_boolean() ? Json(v.get<bool>() ? 1 : 0) : v; };
      const Json xn = as_number(*x), yn = as_number(*y);
      if (!is_json_number(xn) || !is_json_number(yn) || !numbers_equal(xn, yn)) return false;
      continue;
    }
    if (equality_kind(*x) != equality_kind(*y)) return false;
    switch (x->type()) {
      case Json::value_t::array: {
        const auto& xs = array_of(*x);
        const auto& ys = array_of(*y);
        if (xs.size() != ys.size()) return false;
        for (std::size_t i = 0; i < xs.size(); ++i) pending.emplace_back(&xs[i], &ys[i]);
        break;
      }
      case Json::value_t::object: {
        const auto& xs = object_of(*x);
        const auto& ys = object_of(*y);
        if (xs.size() != ys.size()) return false;
        std::vector<const ObjectEntry*> index;  // ys by key, built on first need
        for (std::size_t i = 0; i < xs.size(); ++i) {
          const ObjectEntry& xe = xs.begin()[static_cast<std::ptrdiff_t>(i)];
          const ObjectEntry* ye = nullptr;
          if (const ObjectEntry& same = ys.begin()[static_cast<std::ptrdiff_t>(i)]; same.first == xe.first) {
            ye = &same;
          } else if (ys.size() <= kLinearMatchLimit) {
            for (const auto& e : ys) {
              if (e.first == xe.first) {
                ye = &e;
                break;
              }
            }
          } else {
            auto by_key = [](const ObjectEntry* l, const ObjectEntry* r) { return l->first < r->first; };
            if (index.empty()) {
              index.reserve(ys.size());
              for (const auto& e : ys) index.push_back(&e);
              std::sort(index.begin(), index.end(), by_key);
            }
            const auto it = std::lower_bound(index.begin(), index.end(), &xe, by_key);
            if (it != index.end() && (*it)->first == xe.first) ye = *it;
          }
          if (ye == nullptr) return false;
          pending.emplace_back(&xe.second, &ye->second);
        }
        break;
      }
      case Json::value_t::number_integer:
      case Json::value_t::number_unsigned:
      case Json::value_t::number_float:
        if (!numbers_equal(*x, *y)) return false;
        break;
      case Json::value_t::binary:
        if (is_big_integer(*x) || is_big_integer(*y)) {
          if (!numbers_equal(*x, *y)) return false;
        } else if (*x != *y) {
          return false;
        }
        break;
      default:
        if (*x != *y) return false;  // null, boolean, string, binary
        break;
    }
  }
  return true;
}

namespace {

// Leading words of the hashed forms, one per kind of value, so that no two
// kinds' forms coincide.
enum HashTag : std::uint64_t {
  kHashNull = 1,
  kHashBoolean,
  kHashInteger,  // a number holding a whole value in [-2^63, 2^64): sign, magnitude
  kHashFloat,    // any other number a double holds exactly: its bits
  kHashDigits,   // a big integer no double holds: its digits
  kHashString,
  kHashBytes,
  kHashArray,
  kHashObject,
  kHashMember,
};

std::uint64_t integer_digest(bool negative, std::uint64_t magnitude) {
  return KeyedHasher().update_u64(kHashInteger).update_u64(negative && magnitude != 0).update_u64(magnitude).digest();
}

std::uint64_t float_digest(double d) {
  // A whole value within the 64-bit integers' range hashes as the integer it
  // equals; beyond it only a big integer can equal it, and hashes as below.
  if (std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 && d < 18446744073709551616.0) {
    return integer_digest(d < 0, static_cast<std::uint64_t>(std::fabs(d)));
  }
  std::uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return KeyedHasher().update_u64(kHashFloat).update_u64(bits).digest();
}

// Values of equal kind and value (json_equal) give equal digests.
std::uint64_t scalar_digest(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: {
      const WideInt x = wide_int(v);
      return integer_digest(x.negative, x.magnitude);
    }
    case Json::value_t::number_float: return float_digest(v.get<double>());
    case Json::value_t::binary: {
      if (is_big_integer(v)) {
        // Equal to a double only when the double holds its value exactly.
        const double d = json_number_as_double(v);
        if (std::isfinite(d) && compare_json_numbers(v, Json(d)) == 0) return float_digest(d);
        return KeyedHasher().update_u64(kHashDigits).update(big_integer_digits(v)).digest();
      }
      const auto& bytes = v.get_binary();
      return KeyedHasher().update_u64(kHashBytes).update(bytes.data(), bytes.size()).digest();
    }
    case Json::value_t::string: return KeyedHasher().update_u64(kHashString).update(v.get_ref<const std::string&>()).digest();
    case Json::value_t::boolean: return KeyedHasher().update_u64(kHashBoolean).update_u64(v.get<bool>()).digest();
    default: return KeyedHasher().update_u64(kHashNull).digest();
  }
}

// A member's share of its object's digest: the key, then the value's digest.
std::uint64_t member_digest(const std::string& key, std::uint64_t value) {
  return KeyedHasher().update_u64(kHashMember).update(key).update_u64(value).digest();
}

// A container being hashed: an array feeds its items' digests in order, an
// object sums its members' (any order of keys gives the same sum).
struct HashFrame {
  const Json* value;
  std::size_t next = 0;  // the next child to hash
  KeyedHasher items;     // an array's
  std::uint64_t members = 0;  // an object's
};

}  // namespace

std::size_t json_hash(const Json& value) {
  if (!is_container(value)) return static_cast<std::size_t>(scalar_digest(value));
  std::vector<HashFrame> stack;
  auto open = [&stack](const Json& v) {
    HashFrame& f = stack.emplace_back(HashFrame{&v, 0, KeyedHasher(), 0});
    if (v.is_array()) f.items.update_u64(kHashArray).update_u64(array_of(v).size());
  };
  open(value);
  while (true) {
    HashFrame& f = stack.back();
    std::uint64_t done;
    if (f.value->is_array()) {
      const auto& items = array_of(*f.value);
      if (f.next < items.size()) {
        const Json& item = items[f.next++];
        if (is_container(item)) {
          open(item);
        } else {
          f.items.update_u64(scalar_digest(item));
        }
        continue;
      }
      done = f.items.digest();
    } else {
      const auto& members = object_of(*f.value);
      if (f.next < members.size()) {
        const auto& [key, item] = members.begin()[static_cast<std::ptrdiff_t>(f.next++)];
        if (is_container(item)) {
          open(item);
        } else {
          f.members += member_digest(key, scalar_digest(item));
        }
        continue;
      }
      done = KeyedHasher().update_u64(kHashObject).update_u64(members.size()).update_u64(f.members).digest();
    }
    stack.pop_back();
    if (stack.empty()) return static_cast<std::size_t>(done);
    HashFrame& parent = stack.back();
    if (parent.value->is_array()) {
      parent.items.update_u64(done);
    } else {
      const auto& members = object_of(*parent.value);
      parent.members += member_digest(members.begin()[static_cast<std::ptrdiff_t>(parent.next - 1)].first, done);
    }
  }
}

Json copy_json(const Json& value) {
  if (!value.is_structured()) return value;
  Json out = value.is_array() ? Json::array() : Json::object();
  // Each list or dict is filled with its scalars and empty containers in one
  // go (its storage then no longer moves); the containers are filled in turn
  // from a work list.
  std::vector<std::pair<const Json*, Json*>> pending{{&value, &out}};
  const auto shell = [](const Json& from) {
    return from.is_array() ? Json::array() : from.is_object() ? Json::object() : from;
  };
  while (!pending.empty()) {
    const auto [from, to] = pending.back();
    pending.pop_back();
    if (from->is_array()) {
      auto& items = to->get_ref<Json::array_t&>();
      items.reserve(from->size());
      for (const Json& item : from->get_ref<const Json::array_t&>()) items.push_back(shell(item));
      for (size_t i = 0; i < items.size(); ++i) {
        if (items[i].is_structured()) pending.emplace_back(&(*from)[i], &items[i]);
      }
    } else {
      // The keys of an object are unique: appended without a search.
      auto& members =
          static_cast<std::vector<std::pair<const std::string, Json>>&>(to->get_ref<Json::object_t&>());
      const auto& source = from->get_ref<const Json::object_t&>();
      members.reserve(source.size());
      for (const auto& [key, member] : source) members.emplace_back(key, shell(member));
      for (size_t i = 0; i < members.size(); ++i) {
        if (members[i].second.is_structured()) pending.emplace_back(&source.begin()[i].second, &members[i].second);
      }
    }
  }
  return out;
}

int json_depth(const Json& value) {
  int deepest = 0;
  std::vector<std::pair<const Json*, int>> pending{{&value, 0}};
  while (!pending.empty()) {
    const auto [v, above] = pending.back();
    pending.pop_back();
    if (!v->is_structured()) continue;
    deepest = std::max(deepest, above + 1);
    if (v->is_array()) {
      for (const Json& item : v->get_ref<const Json::array_t&>()) {
        if (item.is_structured()) pending.emplace_back(&item, above + 1);
      }
    } else {
      for (const auto& [key, member] : v->get_ref<const Json::object_t&>()) {
        if (member.is_structured()) pending.emplace_back(&member, above + 1);
      }
    }
  }
  return deepest;
}

namespace {

// Follows the reader's events for their nesting only.
class DepthGauge {
 public:
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(Json::number_integer_t) { return true; }
  bool number_unsigned(Json::number_unsigned_t) { return true; }
  bool number_float(Json::number_float_t, const std::string&) { return true; }
  bool string(std::string&) { return true; }
  bool binary(Json::binary_t&) { return true; }
  bool key(std::string&) { return true; }
  bool start_object(std::size_t) { return open(); }
  bool start_array(std::size_t) { return open(); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const Json::exception&) { return false; }

  int deepest() const { return deepest_; }

 private:
  bool open() {
    deepest_ = std::max(deepest_, ++depth_);
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  int depth_ = 0;
  int deepest_ = 0;
};

}  // namespace

std::optional<int> json_text_depth(std::string_view text) {
  DepthGauge gauge;
  try {
    if (!Json::sax_parse(text.begin(), text.end(), &gauge)) return std::nullopt;
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  return gauge.deepest();
}

std::string text_form(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return repr_form(value);
}

std::string repr_form(const Json& value) {
  ReprEmitter emitter;
  const Layout layout{", ", ": ", -1, false};
  std::string out;
  std::vector<WalkFrame> stack;
  walk(out, value, layout, emitter, stack);
  return out;
}

const char* kind_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "NoneType";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "int";
    case Json::value_t::number_float: return "float";
    case Json::value_t::string: return "str";
    case Json::value_t::array: return "list";
    case Json::value_t::object: return "dict";
    case Json::value_t::binary: return is_big_integer(value) ? "int" : "bytes";
    default: return "NoneType";
  }
}

// ---------------------------------------------------------------------------
// Big integers

Json json_integer(std::string_view text) {
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (negative) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    throw ValueError("Not a decimal integer: " + std::string(text.substr(0, 40)));
  }
  digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size() - 1));
  const char* const first = digits.data();
  const char* const last = first + digits.size();
  std::uint64_t magnitude = 0;
  if (const auto r = std::from_chars(first, last, magnitude); r.ec == std::errc() && r.ptr == last) {
    if (!negative) return Json(static_cast<Json::number_unsigned_t>(magnitude));
    if (magnitude <= std::uint64_t{1} << 63) {
      return Json(static_cast<Json::number_integer_t>(std::uint64_t{0} - magnitude));
    }
  }
  Json::binary_t::container_type bytes;
  bytes.reserve(digits.size() + 1);
  if (negative) bytes.push_back('-');
  bytes.insert(bytes.end(), first, last);
  return Json::binary(std::move(bytes), kBigIntegerSubtype);
}

bool is_big_integer(const Json& value) {
  if (!value.is_binary()) return false;
  const Json::binary_t& b = value.get_binary();
  return b.has_subtype() && b.subtype() == kBigIntegerSubtype;
}

std::string_view big_integer_digits(const Json& value) {
  const Json::binary_t& b = value.get_binary();
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

bool is_json_number(const Json& value) { return value.is_number() || is_big_integer(value); }

bool is_json_integer(const Json& value) { return value.is_number_integer() || is_big_integer(value); }

double json_number_as_double(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_integer: return static_cast<double>(value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return static_cast<double>(value.get<std::uint64_t>());
    case Json::value_t::number_float: return value.get<double>();
    default: {
      const std::string_view t = big_integer_digits(value);
      double d = 0;
      const auto r = std::from_chars(t.data(), t.data() + t.size(), d);
      if (r.ec == std::errc::result_out_of_range) return t.front() == '-' ? -HUGE_VAL : HUGE_VAL;
      return d;
    }
  }
}

namespace {

// Order of two magnitudes written as digits without leading zeros.
std::strong_ordering compare_magnitudes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

}  // namespace

std::partial_ordering compare_json_numbers(const Json& a, const Json& b) {
  const bool a_big = is_big_integer(a), b_big = is_big_integer(b);
  if (!a_big && !b_big) {
    // long double's 64-bit mantissa holds every int64, uint64 and double.
    const auto value = [](const Json& v) {
      if (v.is_number_integer() && !v.is_number_unsigned()) return static_cast<long double>(v.get<std::int64_t>());
      if (v.is_number_unsigned()) return static_cast<long double>(v.get<std::uint64_t>());
      return static_cast<long double>(v.get<double>());
    };
    return value(a) <=> value(b);
  }
  if (!a_big) return 0 <=> compare_json_numbers(b, a);
  // a is big: beyond [-2^63, 2^64).
  const std::string_view x = big_integer_digits(a);
  const bool x_negative = x.front() == '-';
  const std::partial_ordering by_sign = x_negative ? std::partial_ordering::less : std::partial_ordering::greater;
  if (b_big) {
    const std::string_view y = big_integer_digits(b);
    const bool y_negative = y.front() == '-';
    if (x_negative != y_negative) return by_sign;
    const std::strong_ordering m = compare_magnitudes(x.substr(x_negative), y.substr(y_negative));
    return x_negative ? 0 <=> m : m;
  }
  if (!b.is_number_float()) return by_sign;  // 64-bit integers lie between
  const double d = b.get<double>();
  if (std::isnan(d)) return std::partial_ordering::unordered;
  if (std::fabs(d) < 9223372036854775808.0) return by_sign;  // 2^63
  if (std::isinf(d)) return d < 0 ? std::partial_ordering::greater : std::partial_ordering::less;
  if ((d < 0) != x_negative) return by_sign;
  // A double this large is whole; its exact digits.
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::fixed, 0);
  const std::strong_ordering m = compare_magnitudes(x.substr(x_negative), std::string_view(buf, r.ptr));
  return x_negative ? 0 <=> m : m;
}

}  // namespace tavllm
