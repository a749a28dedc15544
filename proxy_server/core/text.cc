#include "core/text.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <simdjson.h>

#include <algorithm>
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

// ---- case mapping ----
//
// Every mapping walks the text once and appends to the result through a
// piece buffer of about kCasePiece bytes, so that a caller's growth check
// sees each piece before it is added; nothing else grows with the text.
// Whole stretches go to ICU's root-locale mappings a piece at a time; the
// one mapping of the root locale that depends on its neighbours, final
// sigma, is decided here against the whole text, so that pieces may end
// anywhere between characters.

constexpr size_t kCasePiece = 64 * 1024;

inline bool continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// A place at or just after `at` where a piece may end: never inside a
// well-formed sequence (after three continuation bytes a fourth starts a
// unit of its own).
size_t piece_end(std::string_view s, size_t at) {
  if (at >= s.size()) return s.size();
  for (int k = 0; k < 3 && at < s.size() && continuation_byte(s[at]); ++k) ++at;
  return at;
}

class CaseSink {
 public:
  CaseSink(std::string& out, const CaseGrowth& grow) : out_(out), grow_(grow), buf_(grow ? &piece_ : &out) {}
  // Where to append next (the result itself when nobody checks its growth).
  std::string& buffer() {
    if (buf_ != &out_ && piece_.size() >= kCasePiece) flush();
    return *buf_;
  }
  // Hands the piece to the check and the result. REQUIRED at the end.
  void flush() {
    if (buf_ == &out_ || piece_.empty()) return;
    grow_(piece_.size());
    out_ += piece_;
    piece_.clear();
  }

 private:
  std::string& out_;
  const CaseGrowth& grow_;
  std::string piece_;
  std::string* buf_;
};

enum class WholeCase { kLower, kUpper, kFold };

// ICU's mapping of `s`, which holds no GREEK CAPITAL SIGMA when lowered, a
// piece at a time. Ill-formed bytes are copied unchanged.
void map_with_icu(CaseSink& sink, std::string_view s, WholeCase how) {
  for (size_t at = 0; at < s.size();) {
    const size_t end = piece_end(s, at + kCasePiece);
    if (ascii_prefix(s.substr(at, end - at)) == end - at) {
      // (Short ASCII stretches between the words of title and the sigmas
      // of lower are common: they need no call into ICU.)
      std::string& out = sink.buffer();
      for (size_t i = at; i < end; ++i) {
        const char c = s[i];
        if (how == WholeCase::kUpper) {
          out += c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
        } else {
          out += c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
        }
      }
      at = end;
      continue;
    }
    icu::StringByteSink<std::string> bytes(&sink.buffer());
    UErrorCode err = U_ZERO_ERROR;
    const icu::StringPiece piece(s.data() + at, static_cast<int32_t>(end - at));
    switch (how) {
      case WholeCase::kLower: icu::CaseMap::utf8ToLower("", 0, piece, bytes, nullptr, err); break;
      case WholeCase::kUpper: icu::CaseMap::utf8ToUpper("", 0, piece, bytes, nullptr, err); break;
      case WholeCase::kFold: icu::CaseMap::utf8Fold(0, piece, bytes, nullptr, err); break;
    }
    if (U_FAILURE(err)) throw ValueError(std::string("case mapping failed: ") + u_errorName(err));
    at = end;
  }
}

bool is_cased(char32_t cp) {
  if (cp < 0x80) return ((cp | 0x20) >= 'a' && (cp | 0x20) <= 'z');
  return cp <= 0x10FFFF && u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_CASED);
}
bool is_case_ignorable(char32_t cp) {
  return cp <= 0x10FFFF && u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_CASE_IGNORABLE);
}

// GREEK CAPITAL SIGMA (at byte `at` of s) lower-cases to the final form when
// preceded by a cased letter and not followed by one, case-ignorable
// characters skipped. (Each stretch of ignorable characters is walked by
// the sigmas on its two sides at most.)
char32_t lower_sigma(std::string_view s, size_t at) {
  bool after_cased = false;
  for (size_t j = at; j > 0;) {
    size_t start;
    const char32_t cp = last_unit(s.substr(0, j), start);
    if (!is_case_ignorable(cp)) {
      after_cased = is_cased(cp);
      break;
    }
    j = start;
  }
  if (!after_cased) return 0x3C3;
  for (size_t k = at + 2; k < s.size();) {
    uint32_t len;
    const char32_t cp = unit_at(s, k, len);
    if (!is_case_ignorable(cp)) return is_cased(cp) ? 0x3C3 : 0x3C2;
    k += len;
  }
  return 0x3C2;
}

// Lower-cases bytes [from, to) of s: final sigma looks at the whole text.
void lower_range(CaseSink& sink, std::string_view s, size_t from, size_t to) {
  static constexpr std::string_view kCapitalSigma = "\xCE\xA3";
  const std::string_view range = s.substr(0, to);
  while (from < to) {
    const size_t sigma = std::min(range.find(kCapitalSigma, from), to);
    map_with_icu(sink, s.substr(from, sigma - from), WholeCase::kLower);
    if (sigma == to) break;
    append_utf8(sink.buffer(), lower_sigma(s, sigma));
    from = sigma + kCapitalSigma.size();
  }
}

// Full mappings of single characters (no context), with the latest few kept:
// a long text built by a template repeats a few characters, and ICU's title
// mapping of one character costs an allocation.
enum class CharCase { kLower, kUpper, kTitle };
class CharMapper {
 public:
  void append(std::string& out, char32_t cp, CharCase which) {
    Entry& e = entries_[(cp * 31 + static_cast<uint32_t>(which)) % kEntries];
    if (e.cp != cp || e.which != which) {
      std::string mapped;
      map(mapped, cp, which);
      if (mapped.size() > sizeof e.bytes) {
        out += mapped;
        return;
      }
      e.cp = cp;
      e.which = which;
      e.len = static_cast<uint8_t>(mapped.size());
      std::memcpy(e.bytes, mapped.data(), mapped.size());
    }
    out.append(e.bytes, e.len);
  }

 private:
  static void map(std::string& out, char32_t cp, CharCase which) {
    UChar src[2];
    int32_t n = 0;
    U16_APPEND_UNSAFE(src, n, static_cast<UChar32>(cp));
    UChar dst[16];  // full mappings expand to at most 3 code points
    UErrorCode err = U_ZERO_ERROR;
    int32_t m = 0;
    switch (which) {
      case CharCase::kLower: m = u_strToLower(dst, 16, src, n, "", &err); break;
      case CharCase::kUpper: m = u_strToUpper(dst, 16, src, n, "", &err); break;
      case CharCase::kTitle:
        m = icu::CaseMap::toTitle("", U_TITLECASE_WHOLE_STRING | U_TITLECASE_NO_LOWERCASE | U_TITLECASE_NO_BREAK_ADJUSTMENT,
                                  nullptr, src, n, dst, 16, nullptr, err);
        break;
    }
    if (U_FAILURE(err)) {
      append_utf8(out, cp);
      return;
    }
    for (int32_t i = 0; i < m;) {
      UChar32 c;
      U16_NEXT(dst, i, m, c);
      append_utf8(out, static_cast<char32_t>(c));
    }
  }

  static constexpr size_t kEntries = 32;
  struct Entry {
    char32_t cp = 0xFFFFFFFFu;
    CharCase which = CharCase::kLower;
    uint8_t len = 0;
    char bytes[14];
  };
  Entry entries_[kEntries];
};

// The unit of s at `at` (`len` bytes, code point `cp`) title-cased.
void title_unit(std::string& out, std::string_view s, size_t at, uint32_t len, char32_t cp, CharMapper& chars) {
  if (cp == 0xFFFFFFFFu) {
    out.append(s.substr(at, len));
  } else if (cp < 0x80) {
    out += static_cast<char>(cp >= 'a' && cp <= 'z' ? cp - 32 : cp);
  } else {
    chars.append(out, cp, CharCase::kTitle);
  }
}

// ASCII text maps byte by byte, at its own size.
void map_ascii(std::string& out, std::string_view s, Casing how) {
  const size_t from = out.size();
  out += s;
  char* p = out.data() + from;
  const size_t n = s.size();
  auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  switch (how) {
    case Casing::kLower:
    case Casing::kFold:
      for (size_t i = 0; i < n; ++i) p[i] = lower(p[i]);
      break;
    case Casing::kUpper:
      for (size_t i = 0; i < n; ++i) p[i] = upper(p[i]);
      break;
    case Casing::kSwap:
      for (size_t i = 0; i < n; ++i) {
        if ((p[i] | 0x20) >= 'a' && (p[i] | 0x20) <= 'z') p[i] = static_cast<char>(p[i] ^ 0x20);
      }
      break;
    case Casing::kCapitalize:
      for (size_t i = 0; i < n; ++i) p[i] = i == 0 ? upper(p[i]) : lower(p[i]);
      break;
    case Casing::kTitle: {
      bool prev_cased = false;
      for (size_t i = 0; i < n; ++i) {
        const char c = p[i];
        const bool cased = (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
        p[i] = prev_cased ? lower(c) : upper(c);
        prev_cased = cased;
      }
      break;
    }
  }
}

// Python's str.title(): a word is a run of cased characters; its first is
// title-cased, the rest and the character after it lower-cased.
void title_words(CaseSink& sink, std::string_view s, CharMapper& chars) {
  for (size_t i = 0; i < s.size();) {
    uint32_t len;
    const char32_t cp = unit_at(s, i, len);
    title_unit(sink.buffer(), s, i, len, cp, chars);
    i += len;
    if (!is_cased(cp)) continue;
    size_t j = i;
    while (j < s.size()) {
      uint32_t l;
      const char32_t c = unit_at(s, j, l);
      j += l;
      if (!is_cased(c)) break;
    }
    lower_range(sink, s, i, j);
    i = j;
  }
}

// Python's str.swapcase(): upper-case characters lowered (final sigma with
// its context), lower-case ones uppered, one at a time.
void swap_cases(CaseSink& sink, std::string_view s, CharMapper& chars) {
  for (size_t i = 0; i < s.size();) {
    uint32_t len;
    const char32_t cp = unit_at(s, i, len);
    std::string& out = sink.buffer();
    if (cp < 0x80) {
      const char c = static_cast<char>(cp);
      out += (c | 0x20) >= 'a' && (c | 0x20) <= 'z' ? static_cast<char>(c ^ 0x20) : c;
    } else if (cp == 0x3A3) {
      append_utf8(out, lower_sigma(s, i));
    } else if (is_upper_cased(cp)) {
      chars.append(out, cp, CharCase::kLower);
    } else if (is_lower_cased(cp)) {
      chars.append(out, cp, CharCase::kUpper);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
}

std::string case_mapped(std::string_view s, Casing how) {
  std::string out;
  out.reserve(s.size());
  append_case_mapped(out, s, how, CaseGrowth());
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

CodePointAt code_point_at(std::string_view s, size_t pos) {
  uint32_t len;
  const char32_t cp = unit_at(s, pos, len);
  return {cp == 0xFFFFFFFFu ? char32_t{0xFFFD} : cp, pos + len};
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

std::string cut_marked(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);  // no more code points than bytes
  const std::string_view kept = prefix(s, n);
  std::string out(kept);
  if (kept.size() < s.size()) out += " [... " + std::to_string(s.size() - kept.size()) + " more bytes cut]";
  return out;
}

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

std::string to_lower(std::string_view s) { return case_mapped(s, Casing::kLower); }
std::string to_upper(std::string_view s) { return case_mapped(s, Casing::kUpper); }
std::string to_title(std::string_view s) { return case_mapped(s, Casing::kTitle); }
std::string capitalize(std::string_view s) { return case_mapped(s, Casing::kCapitalize); }
std::string casefold(std::string_view s) { return case_mapped(s, Casing::kFold); }
std::string swapcase(std::string_view s) { return case_mapped(s, Casing::kSwap); }

void append_case_mapped(std::string& out, std::string_view s, Casing how, const CaseGrowth& grow) {
  if (ascii_prefix(s) == s.size()) {
    if (grow) grow(s.size());
    map_ascii(out, s, how);
    return;
  }
  CaseSink sink(out, grow);
  CharMapper chars;
  switch (how) {
    case Casing::kLower: lower_range(sink, s, 0, s.size()); break;
    case Casing::kUpper: map_with_icu(sink, s, WholeCase::kUpper); break;
    case Casing::kFold: map_with_icu(sink, s, WholeCase::kFold); break;
    case Casing::kTitle: title_words(sink, s, chars); break;
    case Casing::kCapitalize: {
      uint32_t len;
      const char32_t cp = unit_at(s, 0, len);
      title_unit(sink.buffer(), s, 0, len, cp, chars);
      lower_range(sink, s, len, s.size());
      break;
    }
    case Casing::kSwap: swap_cases(sink, s, chars); break;
  }
  sink.flush();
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
