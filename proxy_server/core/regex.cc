#include "core/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <utility>

#include "core/errors.h"
#include "core/text.h"

namespace tavllm::re {

namespace {

// Backtracking steps per match attempt (PCRE2's "match limit").
constexpr uint32_t kMatchLimit = 10'000'000;
// Nesting of backtracking points in the interpreter.
constexpr uint32_t kDepthLimit = 1'000'000;
// Interpreter backtracking memory, in KiB (64 MiB).
constexpr uint32_t kHeapLimitKiB = 64 * 1024;
// JIT stack per thread, in bytes.
constexpr size_t kJitStackStart = 32 * 1024;
constexpr size_t kJitStackMax = 1024 * 1024;

// The system's white-space class (text::is_space) as items of a character
// class, spelled out: the White_Space code points plus U+001C..U+001F.
// PCRE2's own \s differs (it lacks U+001C..U+001F and U+0085 and has
// U+180E), so it is never used.
constexpr std::string_view kSpaceItems =
    "\\x{9}-\\x{d}\\x{1c}-\\x{20}\\x{85}\\x{a0}\\x{1680}\\x{2000}-\\x{200a}"
    "\\x{2028}\\x{2029}\\x{202f}\\x{205f}\\x{3000}";

bool is_ascii_letter(char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}

// Translated pattern and, for each of its bytes, the offset in the original
// pattern it came from (to report compile errors where the user wrote them).
struct Translation {
  std::string text;
  std::vector<size_t> origin;

  void emit(std::string_view s, size_t at) {
    text.append(s);
    origin.insert(origin.end(), s.size(), at);
  }
};

// "\uXXXX" / "\UXXXXXXXX" at p[i] (p[i] == '\\'): the PCRE2 form and the
// length consumed, or 0 when it is not such an escape.
size_t unicode_escape(std::string_view p, size_t i, std::string& out) {
  if (i + 1 >= p.size()) return 0;
  const size_t digits = p[i + 1] == 'u' ? 4 : p[i + 1] == 'U' ? 8 : 0;
  if (digits == 0 || i + 2 + digits > p.size()) return 0;
  for (size_t k = 0; k < digits; ++k) {
    if (!is_hex(p[i + 2 + k])) return 0;
  }
  out = "\\x{" + std::string(p.substr(i + 2, digits)) + "}";
  return 2 + digits;
}

// Rewrites the character class starting at p[i] == '['; returns the index
// after it. A class holding "\S" cannot subtract our space class inside one
// PCRE2 class, so it becomes a group:
//   [I\S]  -> (?:[I]|[^W])        [\S]  -> [^W]
//   [^I\S] -> (?:(?![I])[W])      [^\S] -> [W]
size_t translate_class(std::string_view p, size_t i, Translation& t) {
  const size_t open = i;
  size_t j = i + 1;
  bool negated = false;
  if (j < p.size() && p[j] == '^') {
    negated = true;
    ++j;
  }
  std::string items;
  bool non_space = false;
  bool first = true;
  for (;; first = false) {
    if (j >= p.size()) {
      // Unterminated: hand it over as written so PCRE2 reports it.
      t.emit(p.substr(open), open);
      return p.size();
    }
    const char c = p[j];
    if (c == ']' && !first) break;
    if (c == '\\' && j + 1 < p.size()) {
      std::string esc;
      if (p[j + 1] == 's') {
        items += kSpaceItems;
        j += 2;
      } else if (p[j + 1] == 'S') {
        non_space = true;
        j += 2;
      } else if (const size_t n = unicode_escape(p, j, esc)) {
        items += esc;
        j += n;
      } else {
        items.append(p.substr(j, 2));
        j += 2;
      }
    } else if (c == '[') {
      items += "\\[";  // literal, as in the scripting dialect (PCRE2 would see "[:")
      ++j;
    } else {
      items += c;
      ++j;
    }
  }
  const std::string neg = negated ? "^" : "";
  std::string out;
  if (!non_space) {
    out = "[" + neg + items + "]";
  } else if (items.empty()) {
    out = negated ? "[" + std::string(kSpaceItems) + "]" : "[^" + std::string(kSpaceItems) + "]";
  } else if (!negated) {
    out = "(?:[" + items + "]|[^" + std::string(kSpaceItems) + "])";
  } else {
    out = "(?:(?![" + items + "])[" + std::string(kSpaceItems) + "])";
  }
  t.emit(out, open);
  return j + 1;
}

Translation translate(std::string_view p, bool verbose) {
  Translation t;
  t.text.reserve(p.size() + 16);
  t.origin.reserve(p.size() + 16);
  size_t i = 0;
  while (i < p.size()) {
    const char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      const char d = p[i + 1];
      std::string esc;
      if (d == 's') {
        t.emit("[" + std::string(kSpaceItems) + "]", i);
      } else if (d == 'S') {
        t.emit("[^" + std::string(kSpaceItems) + "]", i);
      } else if (d == 'Z') {
        t.emit("\\z", i);
      } else if (const size_t n = unicode_escape(p, i, esc)) {
        t.emit(esc, i);
        i += n;
        continue;
      } else {
        t.emit(p.substr(i, 2), i);
      }
      i += 2;
    } else if (c == '[') {
      i = translate_class(p, i, t);
    } else if (c == '(' && p.substr(i, 3) == "(?#") {
      // Comment group: copied whole so nothing in it is read as syntax.
      const size_t close = p.find(')', i);
      const size_t end = close == std::string_view::npos ? p.size() : close + 1;
      t.emit(p.substr(i, end - i), i);
      i = end;
    } else if (c == '#' && verbose) {
      const size_t nl = p.find('\n', i);
      const size_t end = nl == std::string_view::npos ? p.size() : nl;
      t.emit(p.substr(i, end - i), i);
      i = end;
    } else if (c == '{' && i + 1 < p.size() && p[i + 1] == ',') {
      // "{,n}" means "{0,n}" and "{,}" means "{0,}"; PCRE2 before 10.43
      // reads them as literal text.
      size_t k = i + 2;
      while (k < p.size() && p[k] >= '0' && p[k] <= '9') ++k;
      if (k < p.size() && p[k] == '}') {
        t.emit("{0", i);
        ++i;
      } else {
        t.emit("{", i);
        ++i;
      }
    } else {
      t.emit(p.substr(i, 1), i);
      ++i;
    }
  }
  return t;
}

// True when the pattern opens with inline flags that include "x", e.g.
// "(?x)" or "(?ix)": its "#" comments must then be skipped as in kVerbose.
bool leading_verbose_flag(std::string_view p) {
  if (!p.starts_with("(?")) return false;
  for (size_t i = 2; i < p.size(); ++i) {
    if (p[i] == ')') return p.substr(2, i - 2).find('x') != std::string_view::npos;
    if (!is_ascii_letter(p[i])) return false;
  }
  return false;
}

std::string pcre2_message(int code) {
  PCRE2_UCHAR buf[256];
  const int n = pcre2_get_error_message(code, buf, sizeof buf);
  return n < 0 ? "error " + std::to_string(code) : std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
}

// One JIT stack per thread, created on first use and freed at thread exit.
pcre2_jit_stack* thread_jit_stack(void*) {
  struct Holder {
    pcre2_jit_stack* stack = nullptr;
    ~Holder() {
      if (stack) pcre2_jit_stack_free(stack);
    }
  };
  thread_local Holder holder;
  if (!holder.stack) holder.stack = pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr);
  return holder.stack;  // nullptr: PCRE2 falls back to its 32 KiB machine stack
}

// Whether a pattern may hold a recursion or subroutine call: "(?R", "(?1",
// "(?+1", "(?-1", "(?&name", "(?P>name", "\\g<...>", "\\g'...'". Errs on the
// side of yes (an escaped parenthesis may look like one): a false yes costs
// only speed.
bool may_recurse(std::string_view p) {
  for (size_t i = 0; i + 2 < p.size(); ++i) {
    if (p[i] == '(' && p[i + 1] == '?') {
      const char c = p[i + 2];
      if (c == 'R' || c == '&' || c == '+' || (c >= '0' && c <= '9')) return true;
      if (c == '-' && i + 3 < p.size() && p[i + 3] >= '0' && p[i + 3] <= '9') return true;
      if (c == 'P' && i + 3 < p.size() && p[i + 3] == '>') return true;
    } else if (p[i] == '\\' && p[i + 1] == 'g' && (p[i + 2] == '<' || p[i + 2] == '\'')) {
      return true;
    }
  }
  return false;
}

// Whether a pattern may do work that the match limit does not count: a
// look-around that succeeds after scanning far, or a back-reference compared
// over a long text. Errs on the side of yes, which costs only speed.
bool has_uncounted_work(std::string_view p) {
  for (size_t i = 0; i + 2 < p.size(); ++i) {
    if (p[i] == '(' && p[i + 1] == '?') {
      const char c = p[i + 2];
      const char n = i + 3 < p.size() ? p[i + 3] : '\0';
      if (c == '=' || c == '!' || (c == '<' && (n == '=' || n == '!')) || (c == 'P' && n == '=')) return true;
    } else if (p[i] == '(' && p[i + 1] == '*') {
      return true;  // verbs and alpha assertions (*pla:...)
    } else if (p[i] == '\\') {
      const char d = p[i + 1];
      if ((d >= '1' && d <= '9') || d == 'g' || d == 'k') return true;
      ++i;  // skip the escaped character
    }
  }
  return false;
}

// End of the character class opening at p[i] == '[' (the index after its
// "]"), or npos when it does not end or holds something this scan does not
// know ("\\Q"). A "]" first in the class is a literal.
size_t class_end(std::string_view p, size_t i) {
  size_t j = i + 1;
  if (j < p.size() && p[j] == '^') ++j;
  if (j < p.size() && p[j] == ']') ++j;
  while (j < p.size()) {
    if (p[j] == '\\') {
      if (j + 1 < p.size() && p[j + 1] == 'Q') return std::string_view::npos;
      j += 2;
    } else if (p[j] == '[' && j + 1 < p.size() && p[j + 1] == ':') {
      const size_t close = p.find(":]", j + 2);
      if (close == std::string_view::npos) return std::string_view::npos;
      j = close + 2;
    } else if (p[j] == ']') {
      return j + 1;
    } else {
      ++j;
    }
  }
  return std::string_view::npos;
}

// Whether the (translated, not verbose) pattern has a "|" outside every
// group, or anything this scan does not follow ("\\Q", inline "x" flags):
// then a callout after the first item would not be on every attempt's path.
bool may_alternate_at_top(std::string_view p) {
  int depth = 0;
  for (size_t i = 0; i < p.size(); ++i) {
    switch (p[i]) {
      case '\\':
        if (i + 1 < p.size() && p[i + 1] == 'Q') return true;
        ++i;
        break;
      case '[':
        i = class_end(p, i);
        if (i == std::string_view::npos) return true;
        --i;
        break;
      case '(':
        if (p.substr(i, 3) == "(?#") {
          i = p.find(')', i);
          if (i == std::string_view::npos) return true;
        } else {
          if (i + 1 < p.size() && p[i + 1] == '?') {
            for (size_t k = i + 2; k < p.size() && (is_ascii_letter(p[k]) || p[k] == '-' || p[k] == '^'); ++k) {
              if (p[k] == 'x') return true;
            }
          }
          ++depth;
        }
        break;
      case ')':
        --depth;
        break;
      case '|':
        if (depth <= 0) return true;
        break;
      default:
        break;
    }
  }
  return false;
}

// Where the attempt callout goes in a plain pattern: a place every match
// attempt passes. That is the start, except where the pattern opens with a
// repeated single character ("\\w+", "[a-z]*", "(\\s+)", after any
// anchors and inline flags): PCRE2's JIT then skips the start positions that
// such an item has already covered, an optimisation a callout before the
// item would turn off (making "\\w+[bc]" quadratic), so the callout goes
// right after the item. Returns 0 whenever in doubt.
size_t attempt_callout_position(std::string_view p, bool verbose) {
  if (verbose || may_alternate_at_top(p)) return 0;
  size_t i = 0;
  // Zero-width items and inline flags, which the JIT looks past as well.
  for (;;) {
    if (i < p.size() && (p[i] == '^' || p[i] == '$')) {
      ++i;
    } else if (i + 1 < p.size() && p[i] == '\\' && std::string_view("bBAzG").find(p[i + 1]) != std::string_view::npos) {
      i += 2;
    } else if (p.substr(i, 2) == "(?") {
      size_t k = i + 2;
      while (k < p.size() && (is_ascii_letter(p[k]) || p[k] == '-' || p[k] == '^')) ++k;
      if (k == i + 2 || k >= p.size() || p[k] != ')') break;
      i = k + 1;
    } else {
      break;
    }
  }
  // An optional group around the item.
  bool group = false;
  if (p.substr(i, 3) == "(?:") {
    group = true;
    i += 3;
  } else if (i + 1 < p.size() && p[i] == '(' && p[i + 1] != '?' && p[i + 1] != '*') {
    group = true;
    i += 1;
  }
  // One character: ".", a class, a character escape or a literal.
  if (i >= p.size()) return 0;
  const char c = p[i];
  if (c == '.') {
    ++i;
  } else if (c == '[') {
    i = class_end(p, i);
    if (i == std::string_view::npos) return 0;
  } else if (c == '\\') {
    if (i + 1 >= p.size()) return 0;
    const char e = p[i + 1];
    if (std::string_view("wWdDhHvVtnrfe").find(e) != std::string_view::npos ||
        !(is_ascii_letter(e) || (e >= '0' && e <= '9') || static_cast<unsigned char>(e) >= 0x80)) {
      i += 2;
    } else if ((e == 'x' || e == 'p' || e == 'P') && i + 2 < p.size() && p[i + 2] == '{') {
      const size_t close = p.find('}', i + 3);
      if (close == std::string_view::npos) return 0;
      i = close + 1;
    } else {
      return 0;
    }
  } else if (std::string_view("^$.|?*+()[]{}\\").find(c) != std::string_view::npos) {
    return 0;
  } else {
    const auto lead = static_cast<unsigned char>(c);
    if (lead >= 0x80 && lead < 0xC0) return 0;  // not a lead byte: PCRE2 refuses it
    i += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  }
  // Repeated without a bound.
  if (i >= p.size() || (p[i] != '*' && p[i] != '+')) return 0;
  ++i;
  if (i < p.size() && (p[i] == '?' || p[i] == '+')) ++i;
  if (group) {
    if (i >= p.size() || p[i] != ')') return 0;
    ++i;
  }
  if (i < p.size() && std::string_view("*+?{").find(p[i]) != std::string_view::npos) return 0;
  return i;
}

// Where a quantifier starts at p[i]: "*", "+", "?" or a counted repeat
// "{n}", "{n,}", "{n,m}" (anything else opening with "{" is a literal).
// Returns the index after the quantifier and its lazy or possessive suffix,
// or 0 when p[i] starts no quantifier.
size_t quantifier_end(std::string_view p, size_t i) {
  if (i >= p.size()) return 0;
  size_t j = i;
  if (p[j] == '*' || p[j] == '+' || p[j] == '?') {
    ++j;
  } else if (p[j] == '{') {
    size_t k = j + 1;
    const size_t digits = k;
    while (k < p.size() && p[k] >= '0' && p[k] <= '9') ++k;
    if (k == digits) return 0;
    if (k < p.size() && p[k] == ',') {
      ++k;
      while (k < p.size() && p[k] >= '0' && p[k] <= '9') ++k;
    }
    if (k >= p.size() || p[k] != '}') return 0;
    j = k + 1;
  } else {
    return 0;
  }
  if (j < p.size() && (p[j] == '+' || p[j] == '?')) ++j;
  return j;
}

// A pattern (translated, not verbose) with work callouts (kWorkCallout): at
// the end of every branch of every group (before each "|" and ")"), after
// every quantifier, and at `attempt_at` (see attempt_callout_position).
// Every way through a group, every iteration of a repeated group and every
// backtracking step of a repeat passes one of them, so they see the work
// PCRE2's match limit counts, and the subject positions they report show how
// far repeats scanned. A single item repeated at least kWeighedRepeat times
// may fail partway, out of sight of the callout after it, so one before it
// pays for its minimum in advance (callout numbers 1..16, see
// weighed_callout). Callouts after an item leave the JIT's optimisations of
// a leading repeat alone, where one before it would not. nullopt for what
// this scan does not follow ("\Q", callouts or "x" flags of the user's own,
// an unterminated class): such patterns get a callout before every item.
struct CountedForm {
  std::string text;
  std::vector<size_t> origin;  // for each byte, the offset in the input it came from
};

constexpr size_t kWeighedRepeat = 64;

// Callout number for an item repeated at least `minimum` times: the bit
// width k of the minimum (2^(k-1) <= minimum < 2^k, k <= 16 as PCRE2 caps
// counts at 65535). on_callout charges 2^k characters of at most 4 bytes.
std::string weighed_callout(size_t minimum) {
  return "(?C" + std::to_string(std::bit_width(minimum)) + ")";
}

std::optional<CountedForm> with_work_callouts(std::string_view p, size_t attempt_at, std::string_view callout) {
  CountedForm out;
  out.text.reserve(p.size() * 2 + callout.size());
  out.origin.reserve(p.size() * 2 + callout.size());
  size_t last_callout = std::string_view::npos;  // output size right after the last inserted callout
  auto copy = [&](size_t from, size_t to) {
    out.text.append(p.substr(from, to - from));
    for (size_t k = from; k < to; ++k) out.origin.push_back(k);
  };
  auto add_callout = [&](size_t at) {
    if (last_callout == out.text.size()) return;  // one is already here
    out.text.append(callout);
    out.origin.insert(out.origin.end(), callout.size(), at);
    last_callout = out.text.size();
  };
  // Output offset where the last single item began (npos after a group or
  // where no item stands), to put a weighed callout before it.
  size_t item_out = std::string_view::npos;
  size_t i = 0;
  while (i <= p.size()) {
    if (i == attempt_at) add_callout(i);
    if (i == p.size()) break;
    const char c = p[i];
    size_t next = i + 1;
    size_t this_item = out.text.size();
    if (c == '\\') {
      if (i + 1 >= p.size()) {
        next = p.size();
      } else {
        const char e = p[i + 1];
        if (e == 'Q') return std::nullopt;
        next = i + 2;
        if (e == 'c') {
          next = std::min(p.size(), i + 3);  // "\cX": X is taken as it is
        } else if (std::string_view("xopPNgk").find(e) != std::string_view::npos && next < p.size() &&
                   p[next] == '{') {
          const size_t close = p.find('}', next);
          if (close == std::string_view::npos) return std::nullopt;
          next = close + 1;
        }
      }
    } else if (c == '[') {
      next = class_end(p, i);
      if (next == std::string_view::npos) return std::nullopt;
    } else if (c == '(') {
      this_item = std::string_view::npos;
      if (p.substr(i, 3) == "(?#") {
        const size_t close = p.find(')', i);
        if (close == std::string_view::npos) return std::nullopt;
        copy(i, close + 1);
        i = close + 1;
        continue;
      }
      if (p.substr(i, 3) == "(?C" || p.substr(i, 2) == "(*") return std::nullopt;
      if (p.substr(i, 3) == "(?(") {
        // A condition: "(1)", "(<name>)", "(DEFINE)", ... is copied whole.
        const size_t close = p.find(')', i + 3);
        if (close == std::string_view::npos) return std::nullopt;
        next = close + 1;
      } else if (p.substr(i, 2) == "(?") {
        size_t k = i + 2;
        for (; k < p.size() && (is_ascii_letter(p[k]) || p[k] == '-' || p[k] == '^'); ++k) {
          if (p[k] == 'x') return std::nullopt;
        }
        if (k < p.size() && p[k] == ')') {
          // Inline flags, no group: a callout after them would sit before
          // the next item.
          copy(i, k + 1);
          i = k + 1;
          continue;
        }
        next = i + 2;  // the "?" is no quantifier
      }
    } else if (c == ')' || c == '|') {
      add_callout(i);
      copy(i, i + 1);
      item_out = std::string_view::npos;
      ++i;
      continue;
    } else if (const size_t q = quantifier_end(p, i); q != 0 && i > 0) {
      if (p[i] == '{' && item_out != std::string_view::npos) {
        const size_t minimum = std::strtoul(std::string(p.substr(i + 1, q - i)).c_str(), nullptr, 10);
        if (minimum >= kWeighedRepeat) {
          const std::string weighed = weighed_callout(minimum);
          out.text.insert(item_out, weighed);
          out.origin.insert(out.origin.begin() + static_cast<std::ptrdiff_t>(item_out), weighed.size(),
                            out.origin[item_out]);
        }
      }
      copy(i, q);
      i = q;
      item_out = std::string_view::npos;
      if (i != attempt_at) add_callout(i);
      continue;
    } else if (c == '^' || c == '$') {
      this_item = std::string_view::npos;
    } else if ((static_cast<unsigned char>(c) & 0xC0) == 0x80) {
      this_item = item_out;  // inside a character
    }
    // The attempt callout goes after a repeat, never inside one piece.
    if (attempt_at > i && attempt_at < next) return std::nullopt;
    copy(i, next);
    item_out = this_item;
    i = next;
  }
  return out;
}

// The work one operation (search, findall, sub, ...) may do, counted in
// steps by the callouts every compiled pattern holds (see with_work_callouts;
// patterns that recurse or do work the match limit does not count, and the
// interpreter's form, have one before every item). A callout costs one step
// plus one for every kBytesPerStep bytes the match position moved since the
// previous callout of the operation, so a repeat that scans far is paid for
// however few items it has. PCRE2's match limit alone counts per start
// position, so a search over a long text could take quadratic time within
// it. The numbers are deterministic: the same pattern and subject give the
// same outcome on any machine, whatever its speed or load.
constexpr uint64_t kWorkBudget = 32'000'000;
constexpr uint64_t kBytesPerStep = 16;
constexpr uint32_t kWorkCallout = 254;

struct OperationBudget {
  bool active = false;
  uint64_t left = 0;      // steps left to the operation
  size_t last_pos = 0;    // subject offset at the previous callout
};
// Initial-exec: read without a call into the dynamic linker, as the callout
// runs at every match attempt.
[[gnu::tls_model("initial-exec")]] thread_local OperationBudget t_budget;

// Sets the budget for the operation in scope, unless an enclosing operation
// on this thread (a replacement callback that matches again) holds one: the
// inner operation then spends from it.
class BudgetScope {
 public:
  explicit BudgetScope(size_t start) : owner_(!t_budget.active), outer_pos_(t_budget.last_pos) {
    if (owner_) {
      t_budget.active = true;
      t_budget.left = kWorkBudget;
    }
    t_budget.last_pos = start;
  }
  ~BudgetScope() {
    if (owner_) t_budget.active = false;
    t_budget.last_pos = outer_pos_;  // positions of the outer subject again
  }
  BudgetScope(const BudgetScope&) = delete;
  BudgetScope& operator=(const BudgetScope&) = delete;

 private:
  bool owner_;
  size_t outer_pos_;
};

int on_callout(pcre2_callout_block* block, void*) {
  if (!t_budget.active) return 0;
  const size_t pos = block->current_position;
  const size_t moved = pos > t_budget.last_pos ? pos - t_budget.last_pos : t_budget.last_pos - pos;
  t_budget.last_pos = pos;
  uint64_t cost = 1 + moved / kBytesPerStep;
  // A weighed callout (see weighed_callout) pays for up to 2^k characters.
  if (block->callout_number <= 16) cost += (uint64_t{4} << block->callout_number) / kBytesPerStep;
  if (cost > t_budget.left) {
    t_budget.left = 0;
    return PCRE2_ERROR_CALLOUT;
  }
  t_budget.left -= cost;
  return 0;
}

struct MatchDataDeleter {
  void operator()(pcre2_match_data* md) const { pcre2_match_data_free(md); }
};
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;

bool is_octal(char c) { return c >= '0' && c <= '7'; }

}  // namespace

struct NameTable {
  std::vector<std::pair<std::string, size_t>> entries;

  std::optional<size_t> find(std::string_view name) const {
    for (const auto& [n, index] : entries) {
      if (n == name) return index;
    }
    return std::nullopt;
  }
};

struct Regex::Impl {
  // `code` runs first (JIT when it has it); `guarded`, the same pattern with
  // a callout before every item, is what the interpreter runs. They are one
  // code when the pattern needs callouts always.
  pcre2_code* code = nullptr;
  pcre2_code* guarded = nullptr;
  pcre2_match_context* context = nullptr;
  uint32_t captures = 0;
  std::shared_ptr<const NameTable> names;

  ~Impl() {
    pcre2_match_context_free(context);
    if (guarded != code) pcre2_code_free(guarded);
    pcre2_code_free(code);
  }

  MatchData new_match_data() const {
    MatchData md(pcre2_match_data_create_from_pattern(code, nullptr));
    if (!md) throw std::bad_alloc();
    return md;
  }

  // True on a match; throws RegexError on a limit or engine error.
  bool run(std::string_view subject, size_t pos, uint32_t options, pcre2_match_data* md) const {
    const auto* s = reinterpret_cast<PCRE2_SPTR>(subject.data());
    options |= PCRE2_NO_UTF_CHECK;
    int rc = pcre2_match(code, s, subject.size(), pos, options, md, context);
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
      rc = pcre2_match(guarded, s, subject.size(), pos, options | PCRE2_NO_JIT, md, context);
    }
    if (rc >= 0) return true;
    if (rc == PCRE2_ERROR_NOMATCH) return false;
    if (rc == PCRE2_ERROR_CALLOUT) {
      throw RegexError("regular expression too costly for this text (work limit of " +
                       std::to_string(kWorkBudget) + " steps exceeded)");
    }
    if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT ||
        rc == PCRE2_ERROR_JIT_STACKLIMIT) {
      throw RegexError("regular expression too costly for this text (" + pcre2_message(rc) + ")");
    }
    throw RegexError("regular expression failed: " + pcre2_message(rc));
  }

  Match make_match(std::string_view subject, pcre2_match_data* md) const {
    Match m;
    m.subject_ = subject;
    m.names_ = names;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    m.spans_.resize(captures + 1);
    for (uint32_t g = 0; g <= captures; ++g) {
      if (ov[2 * g] == PCRE2_UNSET) {
        m.spans_[g] = {std::string_view::npos, std::string_view::npos};
      } else {
        m.spans_[g] = {ov[2 * g], ov[2 * g + 1]};
      }
    }
    return m;
  }

  // Calls f(match) for up to `count` (0 = all) successive matches.
  template <class F>
  void each(std::string_view subject, size_t count, F&& f) const {
    check_subject(subject, 0);
    const BudgetScope budget(0);
    MatchData md = new_match_data();
    size_t pos = 0, found = 0;
    bool must_advance = false;  // the previous match was empty and ended at pos
    while (pos <= subject.size() && (count == 0 || found < count)) {
      if (!run(subject, pos, must_advance ? PCRE2_NOTEMPTY_ATSTART : 0, md.get())) break;
      const Match m = make_match(subject, md.get());
      ++found;
      f(m);
      // \K in a look-ahead can report an end before the start; never go back.
      const size_t end = std::max(m.end(0), pos);
      must_advance = m.start(0) == m.end(0) || end == pos;
      pos = end;
    }
  }

  static void check_subject(std::string_view subject, size_t pos) {
    if (!text::is_valid_utf8(subject)) throw ValueError("regular expression subject is not valid UTF-8");
    if (pos < subject.size() && (static_cast<unsigned char>(subject[pos]) & 0xC0) == 0x80) {
      throw ValueError("regular expression start offset is inside a character");
    }
  }

  std::optional<Match> once(std::string_view subject, size_t pos, uint32_t options) const {
    pos = std::min(pos, subject.size());
    check_subject(subject, pos);
    const BudgetScope budget(pos);
    MatchData md = new_match_data();
    if (!run(subject, pos, options, md.get())) return std::nullopt;
    return make_match(subject, md.get());
  }
};

// --- Match -------------------------------------------------------------------

namespace {
size_t checked_index(size_t index, size_t count) {
  if (index > count) throw IndexError("no such group");
  return index;
}
}  // namespace

std::optional<std::string_view> Match::group_opt(size_t index) const {
  const auto [b, e] = spans_[checked_index(index, group_count())];
  if (b == std::string_view::npos) return std::nullopt;
  return subject_.substr(b, e - b);
}

std::optional<std::string_view> Match::group_opt(std::string_view name) const {
  const std::optional<size_t> index = names_ ? names_->find(name) : std::nullopt;
  if (!index) throw IndexError("no such group");
  return group_opt(*index);
}

std::string_view Match::group(size_t index) const { return group_opt(index).value_or(std::string_view()); }
std::string_view Match::group(std::string_view name) const {
  return group_opt(name).value_or(std::string_view());
}

size_t Match::start(size_t index) const { return spans_[checked_index(index, group_count())].first; }
size_t Match::end(size_t index) const { return spans_[checked_index(index, group_count())].second; }

// --- Regex -------------------------------------------------------------------

Regex::Regex(std::string_view pattern, uint32_t flags) : pattern_(pattern), impl_(std::make_unique<Impl>()) {
  const bool verbose = (flags & kVerbose) != 0 || leading_verbose_flag(pattern);
  const Translation t = translate(pattern, verbose);
  // ALT_CIRCUMFLEX: in multi-line mode "^" also matches after a final LF at
  // the very end, as in the scripting dialect (PCRE2 alone follows Perl).
  uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_NEVER_BACKSLASH_C | PCRE2_ALT_CIRCUMFLEX;
  if (flags & kIgnoreCase) options |= PCRE2_CASELESS;
  if (flags & kMultiline) options |= PCRE2_MULTILINE;
  if (flags & kDotAll) options |= PCRE2_DOTALL;
  if (flags & kVerbose) options |= PCRE2_EXTENDED;

  // Every compiled form counts its work through callouts (kWorkBudget).
  // Patterns that recurse, or do work the match limit does not count (a
  // look-around that scans far and succeeds, a back-reference compared over
  // a long text), and patterns the callout placement does not follow, have a
  // callout before every item. The others have work callouts after their
  // repeats and groups (with_work_callouts), and a second form with a
  // callout before every item for when the interpreter takes over from the
  // JIT.
  const bool recursing = may_recurse(t.text);
  const bool always_guarded = recursing || has_uncounted_work(t.text);
  const std::string callout = "(?C" + std::to_string(kWorkCallout) + ")";
  std::optional<CountedForm> counted;
  if (!always_guarded && !verbose) {
    counted = with_work_callouts(t.text, attempt_callout_position(t.text, verbose), callout);
  }

  pcre2_compile_context* cc = pcre2_compile_context_create(nullptr);
  if (!cc) throw std::bad_alloc();
  pcre2_set_newline(cc, PCRE2_NEWLINE_LF);
  int error = 0;
  PCRE2_SIZE offset = 0;
  auto compile = [&](std::string_view text, uint32_t extra) {
    return pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), options | extra, &error, &offset,
                         cc);
  };
  if (!counted) {
    impl_->code = impl_->guarded = compile(t.text, PCRE2_AUTO_CALLOUT);
  } else {
    impl_->code = compile(counted->text, 0);
    // An error offset in the counted form moves back to the user's text.
    if (!impl_->code) offset = offset < counted->origin.size() ? counted->origin[offset] : t.text.size();
    if (impl_->code) impl_->guarded = compile(t.text, PCRE2_AUTO_CALLOUT);
  }
  pcre2_compile_context_free(cc);
  if (!impl_->code || !impl_->guarded) {
    const size_t at = offset < t.origin.size() ? t.origin[offset] : pattern.size();
    throw RegexError("bad regular expression at position " + std::to_string(at) + ": " +
                     pcre2_message(error));
  }
  // JIT is an optimisation only: without it the interpreter runs. Patterns
  // that can recurse stay on the interpreter: it refuses a recursion that
  // comes back to the same place at once and counts every call against the
  // match limit, where the JIT can run for many seconds before its stack
  // runs out.
  if (!recursing) pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE);

  impl_->context = pcre2_match_context_create(nullptr);
  if (!impl_->context) throw std::bad_alloc();
  pcre2_set_match_limit(impl_->context, kMatchLimit);
  pcre2_set_depth_limit(impl_->context, kDepthLimit);
  pcre2_set_heap_limit(impl_->context, kHeapLimitKiB);
  pcre2_jit_stack_assign(impl_->context, thread_jit_stack, nullptr);
  pcre2_set_callout(impl_->context, on_callout, nullptr);

  pcre2_pattern_info(impl_->code, PCRE2_INFO_CAPTURECOUNT, &impl_->captures);
  uint32_t name_count = 0, entry_size = 0;
  PCRE2_SPTR table = nullptr;
  pcre2_pattern_info(impl_->code, PCRE2_INFO_NAMECOUNT, &name_count);
  auto names = std::make_shared<NameTable>();
  if (name_count > 0) {
    pcre2_pattern_info(impl_->code, PCRE2_INFO_NAMEENTRYSIZE, &entry_size);
    pcre2_pattern_info(impl_->code, PCRE2_INFO_NAMETABLE, &table);
    for (uint32_t k = 0; k < name_count; ++k) {
      const PCRE2_SPTR e = table + static_cast<size_t>(k) * entry_size;
      names->entries.emplace_back(reinterpret_cast<const char*>(e + 2), (static_cast<size_t>(e[0]) << 8) | e[1]);
    }
  }
  impl_->names = std::move(names);
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

size_t Regex::group_count() const { return impl_->captures; }

std::optional<Match> Regex::search(std::string_view subject, size_t pos) const {
  return impl_->once(subject, pos, 0);
}

std::optional<Match> Regex::match(std::string_view subject, size_t pos) const {
  return impl_->once(subject, pos, PCRE2_ANCHORED);
}

std::optional<Match> Regex::fullmatch(std::string_view subject) const {
  return impl_->once(subject, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
}

std::vector<Match> Regex::finditer(std::string_view subject) const {
  std::vector<Match> out;
  impl_->each(subject, 0, [&](const Match& m) { out.push_back(m); });
  return out;
}

std::vector<std::string> Regex::findall(std::string_view subject) const {
  std::vector<std::string> out;
  const size_t g = impl_->captures >= 1 ? 1 : 0;
  impl_->each(subject, 0, [&](const Match& m) { out.emplace_back(m.group(g)); });
  return out;
}

namespace {

// A parsed replacement template: literal text and group references.
struct TemplatePiece {
  std::string literal;
  size_t group = std::string::npos;  // npos: a literal piece
};

std::vector<TemplatePiece> parse_template(std::string_view r, size_t groups, const NameTable& names) {
  std::vector<TemplatePiece> out;
  std::string lit;
  auto add_group = [&](size_t g, size_t at) {
    if (g > groups) throw RegexError("invalid group reference " + std::to_string(g) + " at position " + std::to_string(at));
    if (!lit.empty()) out.push_back({std::move(lit)});
    lit.clear();
    out.push_back({"", g});
  };
  size_t i = 0;
  while (i < r.size()) {
    const char c = r[i];
    if (c != '\\') {
      lit += c;
      ++i;
      continue;
    }
    if (i + 1 >= r.size()) throw RegexError("bad escape (end of pattern) at position " + std::to_string(i));
    const char d = r[i + 1];
    if (d == 'g') {
      if (i + 2 >= r.size() || r[i + 2] != '<') throw RegexError("missing < at position " + std::to_string(i + 2));
      const size_t close = r.find('>', i + 3);
      if (close == std::string_view::npos) throw RegexError("missing >, unterminated name at position " + std::to_string(i + 3));
      const std::string_view name = r.substr(i + 3, close - i - 3);
      if (name.empty()) throw RegexError("missing group name at position " + std::to_string(i + 3));
      if (name.find_first_not_of("0123456789") == std::string_view::npos) {
        if (name.size() > 9) throw RegexError("invalid group reference " + std::string(name) + " at position " + std::to_string(i + 3));
        add_group(std::stoul(std::string(name)), i + 3);
      } else if (const std::optional<size_t> g = names.find(name)) {
        add_group(*g, i + 3);
      } else {
        throw IndexError("unknown group name '" + std::string(name) + "'");
      }
      i = close + 1;
    } else if (d == '0') {
      // \0 with up to two more octal digits: a character.
      size_t k = i + 2;
      unsigned v = 0;
      while (k < r.size() && k < i + 4 && is_octal(r[k])) v = v * 8 + static_cast<unsigned>(r[k++] - '0');
      text::append_utf8(lit, v);
      i = k;
    } else if (d >= '1' && d <= '9') {
      if (i + 2 < r.size() && r[i + 2] >= '0' && r[i + 2] <= '9') {
        if (is_octal(d) && is_octal(r[i + 2]) && i + 3 < r.size() && is_octal(r[i + 3])) {
          const unsigned v = static_cast<unsigned>((d - '0') * 64 + (r[i + 2] - '0') * 8 + (r[i + 3] - '0'));
          if (v > 0377) throw RegexError("octal escape value \\" + std::string(r.substr(i + 1, 3)) + " outside of range 0-0o377 at position " + std::to_string(i));
          text::append_utf8(lit, v);
          i += 4;
        } else {
          add_group(static_cast<size_t>((d - '0') * 10 + (r[i + 2] - '0')), i + 1);
          i += 3;
        }
      } else {
        add_group(static_cast<size_t>(d - '0'), i + 1);
        i += 2;
      }
    } else {
      static constexpr std::string_view kFrom = "abfnrtv\\", kTo = "\a\b\f\n\r\t\v\\";
      const size_t e = kFrom.find(d);
      if (e != std::string_view::npos) {
        lit += kTo[e];
      } else if (is_ascii_letter(d)) {
        throw RegexError(std::string("bad escape \\") + d + " at position " + std::to_string(i));
      } else {
        lit.append(r.substr(i, 2));  // e.g. "\." stays as written
      }
      i += 2;
    }
  }
  if (!lit.empty()) out.push_back({std::move(lit)});
  return out;
}

}  // namespace

std::string Regex::sub(std::string_view subject, std::string_view replacement, size_t count) const {
  const std::vector<TemplatePiece> pieces = parse_template(replacement, impl_->captures, *impl_->names);
  return sub(
      subject,
      [&](const Match& m) {
        std::string out;
        for (const TemplatePiece& p : pieces) {
          if (p.group == std::string::npos) out += p.literal;
          else out += m.group(p.group);
        }
        return out;
      },
      count);
}

std::string Regex::sub(std::string_view subject, const std::function<std::string(const Match&)>& replace,
                       size_t count) const {
  std::string out;
  out.reserve(subject.size());
  size_t last = 0;
  impl_->each(subject, count, [&](const Match& m) {
    out.append(subject.substr(last, std::max(m.start(0), last) - last));
    out += replace(m);
    last = std::max(last, m.end(0));
  });
  out.append(subject.substr(last));
  return out;
}

std::vector<std::string> Regex::split(std::string_view subject) const {
  std::vector<std::string> out;
  size_t last = 0;
  impl_->each(subject, 0, [&](const Match& m) {
    out.emplace_back(subject.substr(last, std::max(m.start(0), last) - last));
    last = std::max(last, m.end(0));
  });
  out.emplace_back(subject.substr(last));
  return out;
}

std::string escape(std::string_view literal) {
  static constexpr std::string_view kSpecial = "()[]{}?*+-|^$\\.&~# \t\n\r\v\f";
  std::string out;
  out.reserve(literal.size() + 8);
  for (char c : literal) {
    if (kSpecial.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace tavllm::re
