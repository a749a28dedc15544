/*
 * Implements Python's str methods for template values and charges their work to the render budget.
 * call_str_method is the entry point. For a Markup receiver it first escapes the text arguments of
 * the methods markupsafe wraps, then calls call_plain, then wraps text results back as Markup.
 * call_plain charges one scan of the text, then picks a method by its first letter and its name.
 * The helpers bind and check the arguments, turn the text into code points when an index or a
 * character rule matters, and charge bytes before or while they build a result.
 */
#include "promptcraft/jinja/str_methods.h"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "core/errors.h"
#include "core/text.h"
#include "core/text_search.h"
#include "promptcraft/jinja/big_integer.h"
#include "promptcraft/jinja/builtins.h"
#include "promptcraft/jinja/budget.h"
#include "promptcraft/jinja/errors.h"
#include "promptcraft/jinja/formatting.h"
#include "promptcraft/jinja/operations.h"

namespace tavllm::jinja {
namespace {

// Every public method of Python 3.11's str. Lookups compare lengths first,
// so a scan of this short table costs less than hashing the name.
constexpr std::string_view kStrMethods[] = {
    "capitalize", "casefold", "center", "count", "encode", "endswith", "expandtabs", "find",
    "format", "format_map", "index", "isalnum", "isalpha", "isascii", "isdecimal", "isdigit",
    "isidentifier", "islower", "isnumeric", "isprintable", "isspace", "istitle", "isupper",
    "join", "ljust", "lower", "lstrip", "maketrans", "partition", "removeprefix",
    "removesuffix", "replace", "rfind", "rindex", "rjust", "rpartition", "rsplit", "rstrip",
    "split", "splitlines", "startswith", "strip", "swapcase", "title", "translate", "upper",
    "zfill"};

// Methods that markupsafe wraps: their text arguments are escaped first.
constexpr std::string_view kMarkupEscaping[] = {
    "replace", "join", "split", "rsplit", "ljust", "rjust", "lstrip", "rstrip", "center",
    "strip", "translate", "expandtabs", "zfill", "removeprefix", "removesuffix", "partition",
    "rpartition", "format_map"};

// A linear scan of a short fixed table; call_str_method uses it to test kMarkupEscaping.
template <size_t N>
bool listed(const std::string_view (&names)[N], std::string_view name) {
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// The name used in argument errors, e.g. "str.center".
std::string qualified(std::string_view m) { return "str." + std::string(m); }

// Arguments of a method that also takes keywords: the value bound to each
// parameter name in order, nullopt when not given.
std::vector<std::optional<Value>> bind(const CallArgs& a, std::string_view m,
                                       std::initializer_list<std::string_view> names) {
  // All parameter names are checked before any value is read; the i-th result matches the i-th
  // name, so callers read args[0], args[1] in the order they passed the names.
  a.check(qualified(m), names.size(), names);
  std::vector<std::optional<Value>> out;
  size_t i = 0;
  for (auto n : names) out.push_back(a.get(i++, n));
  return out;
}

// An undefined value goes through require_defined before this TypeError is built.
const std::string& text_arg(const Value& v, std::string_view m) {
  if (!v.is_string()) {
    v.require_defined();
    throw TypeError(std::string(m) + "() argument must be str, not " + v.type_name());
  }
  return v.as_string();
}

// Bools count as integers, as in Python (True is 1); a big integer ends with the index overflow
// error instead of being narrowed.
int64_t int_arg(const Value& v) {
  if (v.is_big_int()) throw_index_overflow();
  if (!(v.is_int() || v.is_bool())) {
    v.require_defined();
    throw TypeError(quoted_type(v) + " object cannot be interpreted as an integer");
  }
  return v.int_like();
}

// A start or end index of the slice-taking methods: None or an integer.
std::optional<int64_t> index_arg(const std::optional<Value>& v) {
  // An absent argument and None both give nullopt, so adjust falls back to 0 for start and len for
  // end.
  if (!v || v->is_none()) return std::nullopt;
  if (v->is_int() || v->is_bool()) return v->int_like();
  // Beyond any text's length either way (clamped as Python clamps).
  if (v->is_big_int()) return compare_numbers(*v, Value(int64_t{0})) < 0 ? -(int64_t{1} << 62) : int64_t{1} << 62;
  v->require_defined();
  throw TypeError("slice indices must be integers or None or have an __index__ method");
}

// Python's adjustment of [start, end) to a text of `len` code points; start
// may stay beyond the end, which the callers treat as "no room".
std::pair<int64_t, int64_t> adjust(const CallArgs& a, size_t first, int64_t len) {
  // The bounds sit at positions first and first + 1; for find, first is 1, because position 0
  // holds the substring.
  int64_t start = index_arg(first < a.positional.size() ? std::optional<Value>(a.positional[first])
                                                        : std::nullopt)
                      .value_or(0);
  int64_t end = index_arg(first + 1 < a.positional.size()
                              ? std::optional<Value>(a.positional[first + 1])
                              : std::nullopt)
                    .value_or(len);
  // Example, len 5: start -2 becomes 3, end -1 becomes 4, end 10 becomes 5; start 7 stays 7, so
  // end - start is negative and the callers find nothing.
  if (end > len) end = len;
  if (end < 0) end = std::max<int64_t>(0, end + len);
  if (start < 0) start = std::max<int64_t>(0, start + len);
  return {start, end};
}

// find/rfind/index/rindex/count over code points. The searches take time
// linear in the text (charged as read before any method runs).
int64_t find_in(const std::string& s, const CallArgs& a, std::string_view m, bool reverse) {
  check_positional(a, qualified(m), 1, 3);
  const std::string& sub = text_arg(a.positional[0], m);
  // Without bounds the search runs on bytes, and the byte offset becomes a code-point index by
  // counting the prefix: in "héllo", find("l") hits byte 3, and the prefix "hé" is 2 code points,
  // so the result is 2.
  if (a.positional.size() == 1) {
    const size_t p = reverse ? text::rfind(s, sub) : text::find(s, sub);
    if (p == std::string::npos) return -1;
    return static_cast<int64_t>(text::length(std::string_view(s).substr(0, p)));
  }
  const std::u32string cps = code_points(s);
  const std::u32string needle = code_points(sub);
  const auto [start, end] = adjust(a, 1, static_cast<int64_t>(cps.size()));
  // This covers both a start past the end and a window shorter than the needle.
  if (end - start < static_cast<int64_t>(needle.size())) return -1;
  const std::u32string_view window =
      std::u32string_view(cps).substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
  const text::Searcher32 searcher(needle, reverse ? text::SearchFrom::kEnd : text::SearchFrom::kStart);
  const size_t p = searcher.find(window);
  // The searcher's offset is relative to the window, so start is added back.
  return p == std::u32string_view::npos ? -1 : start + static_cast<int64_t>(p);
}

int64_t count_in(const std::string& s, const CallArgs& a) {
  check_positional(a, "str.count", 1, 3);
  const std::string& sub = text_arg(a.positional[0], "count");
  if (a.positional.size() == 1) {
    // An empty substring matches at every code-point boundary: "ab" gives 3.
    if (sub.empty()) return static_cast<int64_t>(text::length(s) + 1);
    const text::Searcher searcher(sub, text::SearchFrom::kStart);
    int64_t n = 0;
    // Matches don't overlap, because the scan resumes after each one: "aaaa".count("aa") is 2.
    for (size_t pos = 0, p; (p = searcher.find(std::string_view(s).substr(pos))) != std::string::npos;
         pos += p + sub.size()) {
      ++n;
    }
    return n;
  }
  const std::u32string cps = code_points(s);
  const std::u32string needle = code_points(sub);
  const auto [start, end] = adjust(a, 1, static_cast<int64_t>(cps.size()));
  // This runs before the empty-needle case, so a start past the end gives 0 and not a negative
  // count.
  if (end - start < static_cast<int64_t>(needle.size())) return 0;
  if (needle.empty()) return end - start + 1;
  const std::u32string_view window =
      std::u32string_view(cps).substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
  const text::Searcher32 searcher(needle, text::SearchFrom::kStart);
  int64_t n = 0;
  for (size_t pos = 0, p; (p = searcher.find(window.substr(pos))) != std::u32string_view::npos;
       pos += p + needle.size()) {
    ++n;
  }
  return n;
}

bool affix_match(const std::string& s, const CallArgs& a, bool start_side) {
  const std::string_view m = start_side ? "startswith" : "endswith";
  check_positional(a, qualified(m), 1, 3);
  std::vector<std::string> affixes;
  const Value& affix = a.positional[0];
  auto take = [&](const Value& x) {
    if (!x.is_string()) {
      throw TypeError(std::string(m) + " first arg must be str or a tuple of str, not " + x.type_name());
    }
    affixes.push_back(x.as_string());
  };
  // Only a tuple is taken as several affixes; a list goes to take as one value and raises its
  // TypeError.
  if (affix.is_list() && affix.as_list()->kind == List::Kind::kTuple) {
    for (const auto& x : affix.as_list()->items) take(x);
  } else {
    take(affix);
  }
  if (a.positional.size() == 1) {
    for (const auto& x : affixes) {
      if (start_side ? text::starts_with(s, x) : text::ends_with(s, x)) return true;
    }
    return false;
  }
  const std::u32string cps = code_points(s);
  const auto [start, end] = adjust(a, 1, static_cast<int64_t>(cps.size()));
  for (const auto& x : affixes) {
    const std::u32string needle = code_points(x);
    const int64_t n = static_cast<int64_t>(needle.size());
    // The affix must fit inside [start, end): the start side compares at start and the end side at
    // end - n. Example: "abcdef".endswith("de", 0, 5) compares at 3 and matches.
    if (end - n < start) continue;
    const size_t at = static_cast<size_t>(start_side ? start : end - n);
    if (std::u32string_view(cps).substr(at, needle.size()) == needle) return true;
  }
  return false;
}

// strip/lstrip/rstrip(chars=None, /).
std::string strip_chars(const std::string& s, const CallArgs& a, std::string_view m, bool left,
                        bool right) {
  check_positional(a, qualified(m), 0, 1);
  // No argument or None trims white space at the chosen ends, working on the bytes without
  // decoding code points.
  if (a.positional.empty() || a.positional[0].is_none()) {
    std::string_view v = s;
    if (left) v = text::trim_start(v);
    if (right) v = text::trim_end(v);
    return std::string(v);
  }
  const std::u32string cps = code_points(s);
  const std::u32string set = code_points(text_arg(a.positional[0], m));
  size_t b = 0, e = cps.size();
  // The right loop stops at b, so a text made only of stripped characters gives an empty result.
  if (left) {
    while (b < e && set.find(cps[b]) != std::u32string::npos) ++b;
  }
  if (right) {
    while (e > b && set.find(cps[e - 1]) != std::u32string::npos) --e;
  }
  return text::from_u32(std::u32string_view(cps).substr(b, e - b));
}

Value split_impl(const std::string& s, const CallArgs& a, bool from_right) {
  // maxsplit defaults to -1, which the n == maxsplit tests below never reach, so every separator
  // splits.
  const auto args = bind(a, from_right ? "rsplit" : "split", {"sep", "maxsplit"});
  const Value sep = args[0].value_or(Value());
  const int64_t maxsplit = args[1] ? int_arg(*args[1]) : -1;
  // The parts go straight into the list, each charged before it is added.
  auto l = make_list();
  // The step, the list slot and the part's bytes are charged before the append, so an exhausted
  // budget stops the split before the list grows.
  auto push = [&l](std::string part) {
    RenderBudget::step();
    l->hold_items(1);
    RenderBudget::bytes(part.size());
    l->items.emplace_back(std::move(part));
  };
  if (sep.is_none()) {
    // Runs of white space; leading/trailing white space gives no empty parts.
    const std::u32string cps = code_points(s);
    auto space = [&cps](size_t i) { return text::is_space(cps[i]); };
    auto piece = [&](size_t b, size_t e) { return text::from_u32(std::u32string_view(cps).substr(b, e - b)); };
    int64_t n = 0;
    if (!from_right) {
      // n counts the parts pushed so far. Example: "  a b  c ".split(None, 1) gives ["a", "b  c
      // "].
      for (size_t i = 0;; ++n) {
        while (i < cps.size() && space(i)) ++i;
        if (i >= cps.size()) break;
        if (n == maxsplit) {
          // The rest as it is, white space at its end included.
          push(piece(i, cps.size()));
          break;
        }
        size_t j = i;
        while (j < cps.size() && !space(j)) ++j;
        push(piece(i, j));
        i = j;
      }
    } else {
      // Parts are collected from the end backwards and reversed afterwards. The last piece keeps
      // its leading white space: " a b c".rsplit(None, 1) gives [" a b", "c"].
      for (size_t e = cps.size();; ++n) {
        while (e > 0 && space(e - 1)) --e;
        if (e == 0) break;
        if (n == maxsplit) {
          push(piece(0, e));
          break;
        }
        size_t j = e;
        while (j > 0 && !space(j - 1)) --j;
        push(piece(j, e));
        e = j;
      }
      std::reverse(l->items.begin(), l->items.end());
    }
  } else {
    if (!sep.is_string()) throw TypeError("must be str or None, not " + sep.type_name());
    const std::string& d = sep.as_string();
    if (d.empty()) throw ValueError("empty separator");
    const std::string_view whole = s;
    if (!from_right) {
      const text::Searcher searcher(d, text::SearchFrom::kStart);
      size_t pos = 0;
      // The rest after the last split is always pushed, so "a,b,".split(",") gives ["a", "b", ""].
      for (int64_t n = 0; maxsplit < 0 || n < maxsplit; ++n) {
        const size_t f = searcher.find(whole.substr(pos));
        if (f == std::string::npos) break;
        push(s.substr(pos, f));
        pos += f + d.size();
      }
      push(s.substr(pos));
    } else {
      const text::Searcher searcher(d, text::SearchFrom::kEnd);
      size_t end = s.size();
      for (int64_t n = 0; maxsplit < 0 || n < maxsplit; ++n) {
        const size_t f = searcher.find(whole.substr(0, end));
        if (f == std::string::npos) break;
        // The part between the found separator and the current end; end then moves back to the
        // separator's start.
        push(s.substr(f + d.size(), end - f - d.size()));
        end = f;
      }
      push(s.substr(0, end));
      std::reverse(l->items.begin(), l->items.end());
    }
  }
  return Value(l);
}

Value splitlines_impl(const std::string& s, const CallArgs& a) {
  const auto args = bind(a, "splitlines", {"keepends"});
  // Any nonzero integer, bool included, turns keepends on.
  const bool keep = args[0] ? int_arg(*args[0]) != 0 : false;
  auto l = make_list();
  // The loop ends at the text's end, so a final line break adds no empty line and "" gives [].
  // Example: "a\nb\n" gives ["a", "b"], or ["a\n", "b\n"] with keepends.
  for (size_t pos = 0; pos < s.size();) {
    const text::PieceAt line = text::line_at(s, pos);
    // With its break, a line runs to the next line's start.
    const std::string_view part = keep ? std::string_view(s).substr(pos, line.next - pos) : line.text;
    RenderBudget::step();
    l->hold_items(1);
    RenderBudget::bytes(part.size());
    l->items.emplace_back(std::string(part));
    pos = line.next;
  }
  return Value(l);
}

Value replace_impl(const std::string& s, const CallArgs& a) {
  check_positional(a, "str.replace", 2, 3);
  const std::string& from = text_arg(a.positional[0], "replace");
  const std::string& to = text_arg(a.positional[1], "replace");
  const int64_t count = a.positional.size() > 2 ? int_arg(a.positional[2]) : -1;
  // Only a longer replacement can grow the text; otherwise the result is at most s.size() bytes,
  // which the charge below covers.
  if (to.size() > from.size()) {
    // Each replacement grows the text: at most one per character (or per
    // occurrence), and `count` of them.
    uint64_t places = from.empty() ? text::length(s) + 1 : s.size() / from.size();
    if (count >= 0) places = std::min<uint64_t>(places, static_cast<uint64_t>(count));
    RenderBudget::require(places, to.size() - from.size());
    if (!from.empty()) {
      // The occurrences are counted (a search costs less than the text
      // built), so that the text is charged whole before it is built.
      const text::Searcher counter(from, text::SearchFrom::kStart);
      uint64_t found = 0;
      // Counting stops at places, so `count` also limits what is charged.
      for (size_t pos = 0; found < places;) {
        const size_t f = counter.find(std::string_view(s).substr(pos));
        if (f == std::string::npos) break;
        ++found;
        pos += f + from.size();
      }
      RenderBudget::bytes(found, to.size() - from.size());
    }
  }
  RenderBudget::bytes(s.size());
  // Replace-all with a non-empty pattern takes the library path; every other case is built by hand
  // below.
  if (count < 0 && !from.empty()) return Value(text::replace_all(s, from, to));
  std::string out;
  if (from.empty()) {
    // Python inserts `to` between characters and at both ends.
    const std::u32string cps = code_points(s);
    int64_t n = 0;
    // i runs up to cps.size() inclusive, so `to` goes before each character and once at the end.
    // `count` limits the inserts from the left: "ab".replace("", "-", 2) gives "-a-b".
    for (size_t i = 0; i <= cps.size(); ++i) {
      if (count < 0 || n < count) {
        out += to;
        ++n;
      }
      if (i < cps.size()) text::append_utf8(out, cps[i]);
    }
    return Value(std::move(out));
  }
  const text::Searcher searcher(from, text::SearchFrom::kStart);
  size_t pos = 0;
  // count is 0 or more here, since a negative count with a non-empty pattern returned above; 0
  // returns the text unchanged.
  for (int64_t n = 0; n < count; ++n) {
    const size_t f = searcher.find(std::string_view(s).substr(pos));
    if (f == std::string::npos) break;
    out.append(s, pos, f);
    out += to;
    pos += f + from.size();
  }
  out.append(s, pos);
  return Value(std::move(out));
}

// The default fill is a space. The fill must be exactly one code point, not one byte, so "é" is
// accepted.
char32_t fill_arg(const CallArgs& a, size_t i) {
  if (i >= a.positional.size()) return U' ';
  const Value& v = a.positional[i];
  if (!v.is_string()) throw TypeError("The fill character must be a unicode character, not " + v.type_name());
  const std::u32string f = code_points(v.as_string());
  if (f.size() != 1) throw TypeError("The fill character must be exactly one character long");
  return f[0];
}

// center/ljust/rjust(width, fillchar=' ', /).
std::string justify(const std::string& s, const CallArgs& a, std::string_view m) {
  check_positional(a, qualified(m), 1, 2);
  const int64_t width = int_arg(a.positional[0]);
  const char32_t fill = fill_arg(a, 1);
  const int64_t len = static_cast<int64_t>(text::length(s));
  if (width <= len) return s;
  const int64_t marg = width - len;
  int64_t left = 0;
  // As in Python, the extra odd column goes left only when both the margin and the width are odd:
  // "ab".center(5) has margin 3 and left 2, giving "  ab ", while "abc".center(6) has left 1,
  // giving " abc  ".
  if (m == "center") left = marg / 2 + (marg & width & 1);
  if (m == "rjust") left = marg;
  // The padding costs the margin times the fill's UTF-8 width, charged with the copied text before
  // anything is built.
  RenderBudget::bytes(static_cast<uint64_t>(marg), fill < 0x80 ? 1 : fill < 0x800 ? 2 : fill < 0x10000 ? 3 : 4);
  RenderBudget::bytes(s.size());
  std::string unit;
  text::append_utf8(unit, fill);
  std::string out;
  out.reserve(static_cast<size_t>(marg) * unit.size() + s.size());
  for (int64_t i = 0; i < left; ++i) out += unit;
  out += s;
  for (int64_t i = left; i < marg; ++i) out += unit;
  return out;
}

std::string zfill(const std::string& s, const CallArgs& a) {
  check_positional(a, "str.zfill", 1, 1);
  const int64_t width = int_arg(a.positional[0]);
  const int64_t len = static_cast<int64_t>(text::length(s));
  if (width <= len) return s;
  RenderBudget::bytes(static_cast<uint64_t>(width - len) + s.size());
  // A leading sign stays in front of the zeros: "-42".zfill(5) gives "-0042".
  const size_t sign = !s.empty() && (s[0] == '+' || s[0] == '-') ? 1 : 0;
  return s.substr(0, sign) + std::string(static_cast<size_t>(width - len), '0') + s.substr(sign);
}

std::string expandtabs(const std::string& s, const CallArgs& a) {
  const auto args = bind(a, "expandtabs", {"tabsize"});
  // The tab size defaults to 8; a size of 0 or less drops tabs without adding spaces.
  const int64_t size = args[0] ? int_arg(*args[0]) : 8;
  if (size > 0) {
    // Each tab becomes at most `size` spaces.
    RenderBudget::require(static_cast<uint64_t>(std::count(s.begin(), s.end(), '\t')), static_cast<uint64_t>(size));
  }
  std::string out;
  int64_t column = 0;
  for (char32_t c : code_points(s)) {
    if (c == '\t') {
      if (size > 0) {
        // A tab pads to the next multiple of the size: at column 3 with size 8 it adds 5 spaces. A
        // newline or carriage return resets the column.
        const int64_t n = size - column % size;
        out.append(static_cast<size_t>(n), ' ');
        column += n;
      }
    } else {
      text::append_utf8(out, c);
      column = (c == '\n' || c == '\r') ? 0 : column + 1;
    }
  }
  RenderBudget::bytes(out.size());
  return out;
}

Value partition(const std::string& s, const CallArgs& a, bool from_right) {
  check_positional(a, from_right ? "str.rpartition" : "str.partition", 1, 1);
  const std::string& sep = text_arg(a.positional[0], from_right ? "rpartition" : "partition");
  if (sep.empty()) throw ValueError("empty separator");
  // If the separator is missing, partition gives (s, "", "") and rpartition gives ("", "", s),
  // both as tuples.
  const size_t p = from_right ? text::rfind(s, sep) : text::find(s, sep);
  std::vector<Value> parts;
  if (p == std::string::npos) {
    parts = from_right ? std::vector<Value>{Value(""), Value(""), Value(s)}
                       : std::vector<Value>{Value(s), Value(""), Value("")};
  } else {
    parts = {Value(s.substr(0, p)), Value(sep), Value(s.substr(p + sep.size()))};
  }
  return Value(make_list(std::move(parts), List::Kind::kTuple));
}

bool all_chars(const std::string& s, bool (*pred)(char32_t)) {
  // An empty text is false, as with Python's is-methods.
  if (s.empty()) return false;
  for (char32_t c : code_points(s)) {
    if (!pred(c)) return false;
  }
  return true;
}

// Python's islower/isupper: some cased character and none of the other case.
bool cased_as(const std::string& s, bool upper) {
  // Any character of the other case, or of title case, decides false at once; at least one cased
  // character is needed, so "123" is false and "a1".islower() is true.
  bool cased = false;
  for (char32_t c : code_points(s)) {
    if (upper ? text::is_lower_cased(c) || text::is_title_cased(c)
              : text::is_upper_cased(c) || text::is_title_cased(c)) {
      return false;
    }
    cased = cased || (upper ? text::is_upper_cased(c) : text::is_lower_cased(c));
  }
  return cased;
}

// An upper or title case character must follow an uncased one, and a lower case one must follow a
// cased one: "Hello World" is true and "HEllo" is false.
bool istitle(const std::string& s) {
  bool cased = false;
  bool previous_cased = false;
  for (char32_t c : code_points(s)) {
    if (text::is_upper_cased(c) || text::is_title_cased(c)) {
      if (previous_cased) return false;
      previous_cased = cased = true;
    } else if (text::is_lower_cased(c)) {
      if (!previous_cased) return false;
      previous_cased = cased = true;
    } else {
      previous_cased = false;
    }
  }
  return cased;
}

bool isidentifier(const std::string& s) {
  const std::u32string cps = code_points(s);
  if (cps.empty() || !text::is_identifier_start(cps[0])) return false;
  return std::all_of(cps.begin() + 1, cps.end(), text::is_identifier_continue);
}

// str.maketrans(x[, y[, z]]): the dict of code points translate() takes.
Value maketrans(const CallArgs& a) {
  check_positional(a, "maketrans", 1, 3);
  auto table = make_dict();
  const Value& x = a.positional[0];
  // With one argument, one-character string keys become their code points and integer keys are
  // kept as they are.
  if (a.positional.size() == 1) {
    if (!x.is_dict()) throw TypeError("if you give only one argument to maketrans it must be a dict");
    for (const auto& [k, v] : x.as_dict()->items) {
      if (k.is_string()) {
        const std::u32string cps = code_points(k.as_string());
        if (cps.size() != 1) throw ValueError("string keys in translate table must be of length 1");
        table->set(Value(static_cast<int64_t>(cps[0])), v);
      } else if (k.is_int() || k.is_bool()) {
        table->set(Value(k.int_like()), v);
      } else {
        throw TypeError("keys in translate table must be strings or integers");
      }
    }
    return Value(table);
  }
  const std::u32string from = code_points(text_arg(x, "maketrans"));
  const std::u32string to = code_points(text_arg(a.positional[1], "maketrans"));
  // Characters of the third argument map to None, which translate deletes.
  if (from.size() != to.size()) {
    throw ValueError("the first two maketrans arguments must have equal length");
  }
  for (size_t i = 0; i < from.size(); ++i) {
    table->set(Value(static_cast<int64_t>(from[i])), Value(static_cast<int64_t>(to[i])));
  }
  if (a.positional.size() == 3) {
    for (char32_t c : code_points(text_arg(a.positional[2], "maketrans"))) table->set(Value(static_cast<int64_t>(c)), Value());
  }
  return Value(table);
}

std::string translate(const std::string& s, const CallArgs& a) {
  check_positional(a, "str.translate", 1, 1);
  const Value& table = a.positional[0];
  // A character may become a text of any length: the result is charged as
  // it grows.
  RenderBudget::Scratch held;
  // The UTF-8 width of a code point, used to charge each kept or mapped character.
  auto utf8_size = [](char32_t c) -> uint64_t { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; };
  std::string out;
  for (char32_t c : code_points(s)) {
    const Value key(static_cast<int64_t>(c));
    const Value* mapped = nullptr;
    Value item;
    // A dict is looked up by code point. A list or string is indexed through get_item, and an
    // undefined result counts as no mapping, which keeps the character.
    if (table.is_dict()) {
      mapped = table.as_dict()->find(key);
    } else if (table.is_list() || table.is_string()) {
      item = get_item(table, key);
      if (!item.is_undefined()) mapped = &item;
    } else {
      table.require_defined();
      throw TypeError(quoted_type(table) + " object is not subscriptable");
    }
    // No mapping keeps the character, None deletes it, a string is inserted whole, and an integer
    // must be a code point in range.
    if (mapped == nullptr) {
      held.add(utf8_size(c));
      text::append_utf8(out, c);
    } else if (mapped->is_none()) {
      continue;
    } else if (mapped->is_string()) {
      held.add(mapped->as_string().size());
      out += mapped->as_string();
    } else if (mapped->is_int() || mapped->is_bool()) {
      const int64_t code = mapped->int_like();
      if (code < 0 || code > 0x10FFFF) throw ValueError("character mapping must be in range(0x110000)");
      held.add(utf8_size(static_cast<char32_t>(code)));
      text::append_utf8(out, static_cast<char32_t>(code));
    } else {
      throw TypeError("character mapping must return integer, None or str");
    }
  }
  return out;
}

Value call_plain(const Value& self, std::string_view m, CallArgs& a) {
  const std::string& s = self.as_string();
  // Most methods read the whole text (those on characters pay again for
  // its code points).
  RenderBudget::scan(s.size());
  auto no_args = [&]() { check_positional(a, qualified(m), 0, 0); };
  // Dispatch is by first letter, then by full name; index and rindex break out to be handled after
  // the switch.
  switch (m.front()) {
    case 'c':
      // The comma operator runs the no-argument check before the case mapping is built.
      if (m == "capitalize") return no_args(), Value(case_mapped(s, text::Casing::kCapitalize));
      if (m == "casefold") return no_args(), Value(case_mapped(s, text::Casing::kFold));
      if (m == "center") return Value(justify(s, a, m));
      if (m == "count") return Value(count_in(s, a));
      break;
    case 'e':
      if (m == "endswith") return Value(affix_match(s, a, false));
      if (m == "expandtabs") return Value(expandtabs(s, a));
      if (m == "encode") {
        // The arguments are bound first, so a bad call raises its TypeError before the unsupported
        // error.
        bind(a, m, {"encoding", "errors"});
        throw NotImplementedError("str.encode() is not supported: templates have no byte strings");
      }
      break;
    case 'f':
      if (m == "find") return Value(find_in(s, a, m, false));
      if (m == "format") return Value(str_format(s, a, self.is_markup()));
      if (m == "format_map") {
        check_positional(a, qualified(m), 1, 1);
        if (!a.positional[0].is_dict()) {
          a.positional[0].require_defined();
          throw TypeError(quoted_type(a.positional[0]) + " object is not subscriptable");
        }
        // format_map formats with no positional arguments and the dict as the mapping for its
        // fields.
        return Value(str_format(s, CallArgs{}, self.is_markup(), a.positional[0].as_dict().get()));
      }
      break;
    case 'i': {
      // Every other method under 'i' takes no arguments, so the check runs once for all of them.
      if (m == "index" || m == "rindex") break;
      no_args();
      if (m == "isalnum") return Value(all_chars(s, text::is_alnum));
      if (m == "isalpha") return Value(all_chars(s, text::is_alpha));
      if (m == "isascii") {
        // Checked on bytes: every non-ASCII code point has a byte of 0x80 or more. Unlike
        // all_chars, an empty text gives true.
        return Value(std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
      }
      if (m == "isdecimal") return Value(all_chars(s, text::is_decimal_digit));
      if (m == "isdigit") return Value(all_chars(s, text::is_digit));
      if (m == "isidentifier") return Value(isidentifier(s));
      if (m == "islower") return Value(cased_as(s, false));
      if (m == "isnumeric") return Value(all_chars(s, text::is_numeric));
      if (m == "isprintable") {
        for (char32_t c : code_points(s)) {
          if (!text::is_printable(c)) return Value(false);
        }
        return Value(true);
      }
      if (m == "isspace") return Value(all_chars(s, text::is_space));
      if (m == "istitle") return Value(istitle(s));
      if (m == "isupper") return Value(cased_as(s, true));
      break;
    }
    case 'j':
      if (m == "join") {
        check_positional(a, qualified(m), 1, 1);
        std::string out;
        bool first = true;
        // The separator is charged before each item except the first, and each item before it is
        // appended.
        for (const auto& item : iterate(a.positional[0])) {
          if (!item.is_string()) {
            throw TypeError("sequence item: expected str instance, " + item.type_name() + " found");
          }
          if (!first) {
            RenderBudget::bytes(s.size());
            out += s;
          }
          first = false;
          RenderBudget::bytes(item.as_string().size());
          out += item.as_string();
        }
        return Value(std::move(out));
      }
      break;
    case 'l':
      if (m == "ljust") return Value(justify(s, a, m));
      if (m == "lower") return no_args(), Value(case_mapped(s, text::Casing::kLower));
      if (m == "lstrip") return Value(strip_chars(s, a, m, true, false));
      break;
    case 'm':
      if (m == "maketrans") return maketrans(a);
      break;
    case 'p':
      if (m == "partition") return partition(s, a, false);
      break;
    case 'r':
      if (m == "removeprefix" || m == "removesuffix") {
        check_positional(a, qualified(m), 1, 1);
        const std::string& affix = text_arg(a.positional[0], m);
        if (m == "removeprefix") return Value(text::starts_with(s, affix) ? s.substr(affix.size()) : s);
        return Value(text::ends_with(s, affix) ? s.substr(0, s.size() - affix.size()) : s);
      }
      if (m == "replace") return replace_impl(s, a);
      if (m == "rfind") return Value(find_in(s, a, m, true));
      if (m == "rindex") break;
      if (m == "rjust") return Value(justify(s, a, m));
      if (m == "rpartition") return partition(s, a, true);
      if (m == "rsplit") return split_impl(s, a, true);
      if (m == "rstrip") return Value(strip_chars(s, a, m, false, true));
      break;
    case 's':
      if (m == "split") return split_impl(s, a, false);
      if (m == "splitlines") return splitlines_impl(s, a);
      if (m == "startswith") return Value(affix_match(s, a, true));
      if (m == "strip") return Value(strip_chars(s, a, m, true, true));
      if (m == "swapcase") return no_args(), Value(case_mapped(s, text::Casing::kSwap));
      break;
    case 't':
      if (m == "title") return no_args(), Value(case_mapped(s, text::Casing::kTitle));
      if (m == "translate") return Value(translate(s, a));
      break;
    case 'u':
      if (m == "upper") return no_args(), Value(case_mapped(s, text::Casing::kUpper));
      break;
    case 'z':
      if (m == "zfill") return Value(zfill(s, a));
      break;
    default:
      break;
  }
  // index and rindex are find and rfind, except that a miss raises ValueError instead of returning
  // -1.
  if (m == "index" || m == "rindex") {
    const int64_t p = find_in(s, a, m, m == "rindex");
    if (p < 0) throw ValueError("substring not found");
    return Value(p);
  }
  // Reached by a name that passed is_str_method but has no branch here, such as "index" under 'i'
  // only through the break.
  throw TemplateRuntimeError("unknown method '" + std::string(m) + "' of str");
}

}  // namespace

// Keywords are rejected before any count check, and a method that takes none gets its own message.
void check_positional(const CallArgs& a, std::string_view method, size_t min, size_t max) {
  if (!a.keyword.empty()) throw TypeError(std::string(method) + "() takes no keyword arguments");
  const size_t n = a.positional.size();
  if (max == 0 && n > 0) {
    throw TypeError(std::string(method) + "() takes no arguments (" + std::to_string(n) + " given)");
  }
  if (n < min) {
    throw TypeError(std::string(method) + "() takes at least " + std::to_string(min) +
                    " argument(s) (" + std::to_string(n) + " given)");
  }
  if (n > max) {
    throw TypeError(std::string(method) + "() takes at most " + std::to_string(max) +
                    " argument(s) (" + std::to_string(n) + " given)");
  }
}

// Each byte yields at most one code point, so the size times four bytes bounds the result before
// decoding; bytes that are not valid UTF-8 are replaced rather than rejected.
std::u32string code_points(std::string_view s) {
  RenderBudget::scan(s.size());
  RenderBudget::require(s.size(), sizeof(char32_t));
  return text::to_u32(text::decode_utf8_replace(s));
}

std::string case_mapped(std::string_view s, text::Casing how) {
  // The callback adds each piece appended to the scratch charge as the mapped text grows.
  RenderBudget::Scratch held;
  std::string out;
  text::append_case_mapped(out, s, how, [&held](size_t n) { held.add(n); });
  return out;
}

bool is_str_method(std::string_view name) {
  // A name longer than any built-in is rejected before hashing; the set is built once and never
  // freed.
  if (name.size() > kLongestBuiltinName) return false;
  static const auto* const names =
      new std::unordered_set<std::string_view>(std::begin(kStrMethods), std::end(kStrMethods));
  return names->count(name) != 0;
}

Value call_str_method(const Value& self, std::string_view m, CallArgs& a) {
  // A plain text skips all escaping and re-wrapping.
  if (!self.is_markup()) return call_plain(self, m, a);
  // Markup: text arguments of the wrapped methods are escaped first, and
  // text results stay Markup.
  if (listed(kMarkupEscaping, m)) {
    for (auto& v : a.positional) {
      // For join, each item of the iterable is escaped, and a new list of the escaped items
      // replaces the argument.
      if (m == "join") {
        std::vector<Value> items;
        for (const auto& item : iterate(v)) items.emplace_back(escape_for_markup(item));
        v = Value(make_list(std::move(items)));
      } else if (v.is_string()) {
        v = Value(escape_for_markup(v));
      }
    }
    for (auto& [k, v] : a.keyword) {
      if (v.is_string()) v = Value(escape_for_markup(v));
    }
  }
  Value r = call_plain(self, m, a);
  // A text result, and each text item of a list or tuple result (split parts, partition's three),
  // become Markup again.
  if (r.is_string()) return Value::markup(r.as_string());
  if (r.is_list()) {
    for (auto& item : r.as_list()->items) {
      if (item.is_string()) item = Value::markup(item.as_string());
    }
  }
  return r;
}

}  // namespace tavllm::jinja
