#include "core/text.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <simdjson.h>

#include <cstring>

#include "core/errors.h"
#include "core/text_search.h"

namespace tavllm::text {

namespace {

// One decoding step at the front of [p, end).
//   ok:  `len` bytes form the code point `cp`;
//   !ok: `len` is the length of the maximal ill-formed subpart (>= 1), that
//        is the longest prefix that could still start a well-formed sequence.
struct Step {
  char32_t cp;
  uint32_t len;
  bool ok;
};

inline Step decode_step(const unsigned char* p, const unsigned char* end) {
  const unsigned b0 = p[0];
  if (b0 < 0x80) return {b0, 1, true};
  uint32_t need;
  unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;       // no overlongs
    else if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;       // no overlongs
    else if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {0xFFFD, 1, false};
  }
  for (uint32_t i = 1; i <= need; ++i) {
    if (p + i >= end) return {0xFFFD, i, false};
    const unsigned b = p[i];
    if (b < lo || b > hi) return {0xFFFD, i, false};
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1, true};
}

inline const unsigned char* ubegin(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Bytes before the first non-ASCII byte.
size_t ascii_prefix(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (w & 0x8080808080808080ull) break;
  }
  while (i < n && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

// Step that treats each byte of an ill-formed sequence as one unit, the
// counting rule of length/byte_offset/trim.
inline uint32_t unit_len(const unsigned char* p, const unsigned char* end) {
  if (*p < 0x80) return 1;
  const Step st = decode_step(p, end);
  return st.ok ? st.len : 1;
}

// ASCII members of the white-space class: TAB..CR, U+001C..U+001F, SPACE.
inline bool ascii_space(unsigned char c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
}

// Code point of the unit starting at `i` (0xFFFFFFFF for a byte of an
// ill-formed sequence, which is one unit). Sets `len` to the unit's length.
inline char32_t unit_at(std::string_view s, size_t i, uint32_t& len) {
  const unsigned char* p = ubegin(s) + i;
  if (*p < 0x80) {
    len = 1;
    return *p;
  }
  const Step st = decode_step(p, ubegin(s) + s.size());
  if (!st.ok) {
    len = 1;
    return 0xFFFFFFFFu;  // never white space, never cased
  }
  len = st.len;
  return st.cp;
}

// Start of the last unit of non-empty `s` and its code point (0xFFFFFFFF for
// an invalid byte).
inline char32_t last_unit(std::string_view s, size_t& start) {
  const size_t n = s.size();
  size_t j = n - 1;
  while (j > 0 && n - j < 4 && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) --j;
  const Step st = decode_step(ubegin(s) + j, ubegin(s) + n);
  if (st.ok && j + st.len == n) {
    start = j;
    return st.cp;
  }
  start = n - 1;
  return static_cast<unsigned char>(s[n - 1]) < 0x80 ? static_cast<char32_t>(s[n - 1]) : 0xFFFFFFFFu;
}

std::string utf16_to_utf8(const UChar* s, int32_t n) {
  std::string out;
  out.reserve(static_cast<size_t>(n));
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U16_NEXT(s, i, n, c);
    append_utf8(out, static_cast<char32_t>(c));
  }
  return out;
}

// Full lower/title mapping of one code point (no context).
enum class CharCase { kLower, kTitle };
void append_mapped(std::string& out, char32_t cp, CharCase which) {
  UChar src[2];
  int32_t n = 0;
  U16_APPEND_UNSAFE(src, n, static_cast<UChar32>(cp));
  UChar dst[16];  // full mappings expand to at most 3 code points
  UErrorCode err = U_ZERO_ERROR;
  int32_t m;
  if (which == CharCase::kLower) {
    m = u_strToLower(dst, 16, src, n, "", &err);
  } else {
    m = icu::CaseMap::toTitle("", U_TITLECASE_WHOLE_STRING | U_TITLECASE_NO_LOWERCASE | U_TITLECASE_NO_BREAK_ADJUSTMENT,
                              nullptr, src, n, dst, 16, nullptr, err);
  }
  if (U_FAILURE(err)) {
    append_utf8(out, cp);
    return;
  }
  out += utf16_to_utf8(dst, m);
}

// One unit of possibly ill-formed text: a code point or a single stray byte.
struct Unit {
  char32_t cp;  // 0xFFFFFFFF for an invalid byte
  size_t off;
  uint32_t len;
};

std::vector<Unit> units_of(std::string_view s) {
  std::vector<Unit> out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    uint32_t len;
    const char32_t cp = unit_at(s, i, len);
    out.push_back({cp, i, len});
    i += len;
  }
  return out;
}

bool is_cased(char32_t cp) {
  return cp <= 0x10FFFF && u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_CASED);
}
bool is_case_ignorable(char32_t cp) {
  return cp <= 0x10FFFF && u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_CASE_IGNORABLE);
}

// GREEK CAPITAL SIGMA lower-cases to the final form when preceded by a cased
// letter and not followed by one (case-ignorable characters skipped).
char32_t lower_sigma(const std::vector<Unit>& u, size_t i) {
  size_t j = i;
  while (j > 0 && is_case_ignorable(u[j - 1].cp)) --j;
  if (j == 0 || !is_cased(u[j - 1].cp)) return 0x3C3;
  size_t k = i + 1;
  while (k < u.size() && is_case_ignorable(u[k].cp)) ++k;
  return (k == u.size() || !is_cased(u[k].cp)) ? 0x3C2 : 0x3C3;
}

void append_lower_unit(std::string& out, std::string_view s, const std::vector<Unit>& u, size_t i) {
  const Unit& x = u[i];
  if (x.cp == 0xFFFFFFFFu) {
    out.append(s.substr(x.off, x.len));
  } else if (x.cp < 0x80) {
    out += static_cast<char>(x.cp >= 'A' && x.cp <= 'Z' ? x.cp + 32 : x.cp);
  } else if (x.cp == 0x3A3) {
    append_utf8(out, lower_sigma(u, i));
  } else {
    append_mapped(out, x.cp, CharCase::kLower);
  }
}

void append_title_unit(std::string& out, std::string_view s, const Unit& x) {
  if (x.cp == 0xFFFFFFFFu) {
    out.append(s.substr(x.off, x.len));
  } else if (x.cp < 0x80) {
    out += static_cast<char>(x.cp >= 'a' && x.cp <= 'z' ? x.cp - 32 : x.cp);
  } else {
    append_mapped(out, x.cp, CharCase::kTitle);
  }
}

template <bool kUpper>
std::string map_case(std::string_view s) {
  const size_t ascii = ascii_prefix(s);
  std::string out;
  if (ascii == s.size()) {
    out.assign(s);
    for (char& c : out) {
      if (kUpper ? (c >= 'a' && c <= 'z') : (c >= 'A' && c <= 'Z')) c = static_cast<char>(c ^ 0x20);
    }
    return out;
  }
  // ICU maps the whole text at once so that context-dependent mappings (final
  // sigma) see their neighbours; ill-formed bytes are copied unchanged.
  out.reserve(s.size() + s.size() / 8);
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode err = U_ZERO_ERROR;
  const icu::StringPiece piece(s.data(), static_cast<int32_t>(s.size()));
  if (kUpper) {
    icu::CaseMap::utf8ToUpper("", 0, piece, sink, nullptr, err);
  } else {
    icu::CaseMap::utf8ToLower("", 0, piece, sink, nullptr, err);
  }
  if (U_FAILURE(err)) throw ValueError(std::string("case mapping failed: ") + u_errorName(err));
  return out;
}

}  // namespace

// simdjson's check: vectorised (the widest the processor has, chosen at run
// time), at memory speed on long texts of any script.
bool is_valid_utf8(std::string_view s) { return simdjson::validate_utf8(s.data(), s.size()); }

namespace {
template <bool kReplace>
std::string decode_lossy(std::string_view bytes) {
  const size_t ascii = ascii_prefix(bytes);
  std::string out(bytes.substr(0, ascii));
  if (ascii == bytes.size()) return out;
  out.reserve(bytes.size() + 8);
  const unsigned char* b = ubegin(bytes);
  const unsigned char* end = b + bytes.size();
  for (size_t i = ascii; i < bytes.size();) {
    if (b[i] < 0x80) {
      out += static_cast<char>(b[i++]);
      continue;
    }
    const Step st = decode_step(b + i, end);
    if (st.ok) {
      out.append(bytes.substr(i, st.len));
    } else if (kReplace) {
      out += "\xEF\xBF\xBD";
    }
    i += st.len;
  }
  return out;
}
}  // namespace

std::string decode_utf8_replace(std::string_view bytes) { return decode_lossy<true>(bytes); }
std::string_view valid_utf8_view(std::string_view bytes, std::string& storage) {
  if (is_valid_utf8(bytes)) return bytes;
  storage = decode_utf8_replace(bytes);
  return storage;
}

std::string decode_utf8_ignore(std::string_view bytes) { return decode_lossy<false>(bytes); }

std::u32string to_u32(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  const unsigned char* b = ubegin(s);
  const unsigned char* end = b + s.size();
  for (size_t i = 0; i < s.size();) {
    const Step st = decode_step(b + i, end);
    out += st.cp;  // U+FFFD for an ill-formed subpart (outside the contract)
    i += st.len;
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;  // a lone surrogate has no UTF-8 form
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp <= 0x10FFFF) {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += "\xEF\xBF\xBD";
  }
}

std::string from_u32(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t cp : s) append_utf8(out, cp);
  return out;
}

size_t length(std::string_view s) {
  size_t i = ascii_prefix(s);
  size_t n = i;
  const unsigned char* b = ubegin(s);
  const unsigned char* end = b + s.size();
  while (i < s.size()) {
    i += unit_len(b + i, end);
    ++n;
  }
  return n;
}

size_t byte_offset(std::string_view s, size_t cp_index) {
  const unsigned char* b = ubegin(s);
  const unsigned char* end = b + s.size();
  size_t i = 0;
  for (size_t k = 0; k < cp_index && i < s.size(); ++k) i += unit_len(b + i, end);
  return i;
}

std::string_view prefix(std::string_view s, size_t n) { return s.substr(0, byte_offset(s, n)); }

std::string_view substr(std::string_view s, size_t start, size_t count) {
  const std::string_view rest = s.substr(byte_offset(s, start));
  return count == std::string_view::npos ? rest : rest.substr(0, byte_offset(rest, count));
}

bool is_space(char32_t cp) {
  if (cp < 0x80) return ascii_space(static_cast<unsigned char>(cp));
  return cp <= 0x10FFFF && u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE);
}

bool is_decimal_digit(char32_t cp) {
  if (cp < 0x80) return cp >= '0' && cp <= '9';
  return cp <= 0x10FFFF && u_charType(static_cast<UChar32>(cp)) == U_DECIMAL_DIGIT_NUMBER;
}

int digit_value(char32_t cp) {
  if (!is_decimal_digit(cp)) return -1;
  return u_charDigitValue(static_cast<UChar32>(cp));
}

bool is_alpha(char32_t cp) {
  if (cp < 0x80) return (cp | 0x20) >= 'a' && (cp | 0x20) <= 'z';
  return cp <= 0x10FFFF && u_isalpha(static_cast<UChar32>(cp));
}

bool is_alnum(char32_t cp) {
  if (cp < 0x80) return is_alpha(cp) || (cp >= '0' && cp <= '9');
  // Letters, or anything with a numeric value (Nd, Nl, No and numeric
  // ideographs), as str.isalnum = isalpha or isdecimal or isdigit or isnumeric.
  return is_alpha(cp) ||
         (cp <= 0x10FFFF && u_getNumericValue(static_cast<UChar32>(cp)) != U_NO_NUMERIC_VALUE);
}

std::string_view trim_start(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    uint32_t len;
    if (!is_space(unit_at(s, i, len))) break;
    i += len;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  while (!s.empty()) {
    size_t start;
    if (!is_space(last_unit(s, start))) break;
    s = s.substr(0, start);
  }
  return s;
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::string to_lower(std::string_view s) { return map_case<false>(s); }

std::string casefold(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode err = U_ZERO_ERROR;
  icu::CaseMap::utf8Fold(0, icu::StringPiece(s.data(), static_cast<int32_t>(s.size())), sink,
                         nullptr, err);
  if (U_FAILURE(err)) throw ValueError(std::string("case folding failed: ") + u_errorName(err));
  return out;
}

namespace {

bool icu_char(char32_t cp) { return cp <= 0x10FFFF; }

}  // namespace

bool is_digit(char32_t cp) {
  if (!icu_char(cp)) return false;
  const int t = u_getIntPropertyValue(static_cast<UChar32>(cp), UCHAR_NUMERIC_TYPE);
  return t == U_NT_DECIMAL || t == U_NT_DIGIT;
}

bool is_numeric(char32_t cp) {
  return icu_char(cp) &&
         u_getIntPropertyValue(static_cast<UChar32>(cp), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool is_printable(char32_t cp) {
  if (cp == ' ') return true;
  if (!icu_char(cp)) return false;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR: case U_FORMAT_CHAR: case U_SURROGATE: case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED: case U_LINE_SEPARATOR: case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

bool is_upper_cased(char32_t cp) {
  return icu_char(cp) && u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_UPPERCASE);
}

bool is_lower_cased(char32_t cp) {
  return icu_char(cp) && u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_LOWERCASE);
}

bool is_title_cased(char32_t cp) {
  return icu_char(cp) && u_charType(static_cast<UChar32>(cp)) == U_TITLECASE_LETTER;
}

bool is_identifier_start(char32_t cp) {
  return cp == '_' || (icu_char(cp) && u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_XID_START));
}

bool is_identifier_continue(char32_t cp) {
  return icu_char(cp) && u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_XID_CONTINUE);
}

std::string to_upper(std::string_view s) { return map_case<true>(s); }

std::string to_title(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  if (ascii_prefix(s) == s.size()) {
    bool prev_cased = false;
    for (char c : s) {
      const bool upper = c >= 'A' && c <= 'Z', lower = c >= 'a' && c <= 'z';
      if (prev_cased && upper) c = static_cast<char>(c + 32);
      else if (!prev_cased && lower) c = static_cast<char>(c - 32);
      out += c;
      prev_cased = upper || lower;
    }
    return out;
  }
  // A word is a run of cased characters: its first one is title-cased, the
  // rest lower-cased (with final sigma); anything uncased starts a new word.
  const std::vector<Unit> u = units_of(s);
  bool prev_cased = false;
  for (size_t i = 0; i < u.size(); ++i) {
    if (prev_cased) append_lower_unit(out, s, u, i);
    else append_title_unit(out, s, u[i]);
    prev_cased = is_cased(u[i].cp);
  }
  return out;
}

std::string capitalize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const std::vector<Unit> u = units_of(s);
  for (size_t i = 0; i < u.size(); ++i) {
    if (i == 0) append_title_unit(out, s, u[i]);
    else append_lower_unit(out, s, u, i);
  }
  return out;
}

PieceAt line_at(std::string_view s, size_t pos) {
  const unsigned char* b = ubegin(s);
  const size_t n = s.size();
  for (size_t i = pos; i < n; ++i) {
    const unsigned char c = b[i];
    size_t brk = 0;
    if (c == '\n' || c == '\v' || c == '\f' || c == 0x1C || c == 0x1D || c == 0x1E) {
      brk = 1;
    } else if (c == '\r') {
      brk = (i + 1 < n && b[i + 1] == '\n') ? 2 : 1;
    } else if (c == 0xC2 && i + 1 < n && b[i + 1] == 0x85) {  // U+0085
      brk = 2;
    } else if (c == 0xE2 && i + 2 < n && b[i + 1] == 0x80 && (b[i + 2] == 0xA8 || b[i + 2] == 0xA9)) {
      brk = 3;  // U+2028, U+2029
    }
    if (brk != 0) return {s.substr(pos, i - pos), i + brk};
  }
  return {s.substr(pos), n};
}

std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> out;
  for (size_t pos = 0; pos < s.size();) {
    const PieceAt line = line_at(s, pos);
    out.push_back(line.text);
    pos = line.next;
  }
  return out;
}

PieceAt word_at(std::string_view s, size_t pos) {
  uint32_t len = 0;
  while (pos < s.size() && is_space(unit_at(s, pos, len))) pos += len;
  size_t end = pos;
  while (end < s.size() && !is_space(unit_at(s, end, len))) end += len;
  return {s.substr(pos, end - pos), end};
}

std::vector<std::string_view> split_whitespace(std::string_view s) {
  std::vector<std::string_view> out;
  for (size_t pos = 0;;) {
    const PieceAt word = word_at(s, pos);
    if (word.text.empty()) break;
    out.push_back(word.text);
    pos = word.next;
  }
  return out;
}

std::vector<std::string_view> split(std::string_view s, std::string_view sep) {
  if (sep.empty()) throw ValueError("empty separator");
  std::vector<std::string_view> out;
  const Searcher searcher(sep, SearchFrom::kStart);
  size_t start = 0;
  for (size_t at; (at = searcher.find(s.substr(start))) != std::string_view::npos; start += at + sep.size()) {
    out.push_back(s.substr(start, at));
  }
  out.push_back(s.substr(start));
  return out;
}

bool starts_with(std::string_view s, std::string_view p) { return s.starts_with(p); }
bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  if (from.empty()) throw ValueError("empty pattern to replace");
  std::string out;
  out.reserve(s.size());
  const Searcher searcher(from, SearchFrom::kStart);
  size_t start = 0;
  for (size_t at; (at = searcher.find(s.substr(start))) != std::string_view::npos; start += at + from.size()) {
    out.append(s.substr(start, at));
    out.append(to);
  }
  out.append(s.substr(start));
  return out;
}

std::string join(const std::vector<std::string>& pieces, std::string_view sep) {
  size_t total = 0;
  for (const auto& p : pieces) total += p.size() + sep.size();
  std::string out;
  out.reserve(total);
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i) out.append(sep);
    out.append(pieces[i]);
  }
  return out;
}

}  // namespace tavllm::text
