// Jinja2's filters that lay out or mark up text and values: wordwrap,
// striptags, urlize, xmlattr, filesizeformat, urlencode, pprint, and the
// sequence filters groupby, slice and random.
#include "promptcraft/jinja/filters_text.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "core/errors.h"
#include "core/number_text.h"
#include "core/random.h"
#include "core/regex.h"
#include "core/text.h"
#include "promptcraft/jinja/big_integer.h"
#include "promptcraft/jinja/budget.h"
#include "promptcraft/jinja/builtins.h"
#include "promptcraft/jinja/depth.h"
#include "promptcraft/jinja/errors.h"
#include "promptcraft/jinja/evaluator.h"
#include "promptcraft/jinja/formatting.h"
#include "promptcraft/jinja/operations.h"

namespace tavllm::jinja {
namespace {

struct HtmlEntity {
  const char* name;
  const char* value;
};

#include "promptcraft/jinja/html_entities.inc"

Value arg_or(const CallArgs& a, size_t i, std::string_view name, Value dflt) {
  auto v = a.get(i, name);
  return v ? *v : dflt;
}

int64_t int_value(const Value& v, std::string_view what) {
  if (v.is_big_int()) throw_index_overflow();
  if (!(v.is_int() || v.is_bool())) {
    v.require_defined();
    throw TypeError(std::string(what) + ": " + quoted_type(v) + " object cannot be interpreted as an integer");
  }
  return v.int_like();
}

// ---- wordwrap: Python's textwrap with Jinja2's settings ----

// textwrap's white space.
bool wrap_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// textwrap's chunks of a line, one at a time: runs of white space, and the
// words between them, split after hyphens by textwrap's pattern. The pattern
// never looks across white space, so it is run on one word at a time, and
// only on words with a hyphen (a word without one is a single chunk): no
// pattern work or list grows with the length of the line.
class WrapChunks {
 public:
  WrapChunks(std::string_view line, bool on_hyphens) : line_(line), on_hyphens_(on_hyphens) {}

  // The next chunk; false after the last.
  bool next(std::string_view& chunk) {
    if (pos_ < word_end_) return next_in_word(chunk);
    if (pos_ >= line_.size()) return false;
    size_t end = pos_;
    const bool space = wrap_space(line_[pos_]);
    while (end < line_.size() && wrap_space(line_[end]) == space) ++end;
    if (!space && on_hyphens_ && line_.substr(pos_, end - pos_).find('-') != std::string_view::npos) {
      word_start_ = pos_;
      word_end_ = end;
      return next_in_word(chunk);
    }
    chunk = line_.substr(pos_, end - pos_);
    pos_ = end;
    return true;
  }

 private:
  bool next_in_word(std::string_view& chunk) {
    static const re::StaticRegex kHyphens(
        R"((?<=[\w!"'&.,?])-{2,}(?=\w)|[^\t\n\x0b\x0c\r ]+?(?:-(?:(?<=[^\d\W]{2}-)|(?<=[^\d\W]-[^\d\W]-))(?=[^\d\W]-?[^\d\W])|\z|(?<=[\w!"'&.,?])(?=-{2,}\w)))");
    const std::string_view word = line_.substr(word_start_, word_end_ - word_start_);
    const size_t at = pos_ - word_start_;
    // The pattern is given a window of the word around the place searched
    // (the wrapper reads all of its subject on each call): its look-behinds
    // see four characters back, and a match that ends near a window that
    // cut the word short is looked for again in a window twice as long.
    constexpr size_t kBack = 16, kMargin = 64;
    size_t from = at >= kBack ? at - kBack : 0;
    while (from > 0 && (static_cast<unsigned char>(word[from]) & 0xC0) == 0x80) --from;
    size_t end = word.size();
    for (size_t room = 64;; room *= 2) {
      RenderBudget::steps(1 + room / RenderBudget::kBytesPerStep);
      size_t to = std::min(word.size(), at + room);
      while (to < word.size() && (static_cast<unsigned char>(word[to]) & 0xC0) == 0x80) ++to;
      const std::string_view window = word.substr(from, to - from);
      const auto m = kHyphens->search(window, at - from);
      if (to < word.size() && (!m || m->end() + kMargin >= window.size())) continue;
      // (The pattern matches every word to its end, so a gap before a match
      // never occurs; it would be a chunk of its own.)
      if (m) end = from + (m->start() > at - from ? m->start() : m->end());
      break;
    }
    chunk = word.substr(at, end - at);
    pos_ = word_start_ + end;
    return true;
  }

  std::string_view line_;
  bool on_hyphens_;
  size_t pos_ = 0;
  size_t word_start_ = 0;
  size_t word_end_ = 0;
};

bool blank(std::string_view chunk) {
  // Most chunks are words that start with a printable ASCII character.
  if (!chunk.empty() && chunk[0] > ' ' && chunk[0] < 0x7F) return false;
  return text::trim(chunk).empty();
}

int64_t width_of(std::string_view chunk) { return static_cast<int64_t>(text::length(chunk)); }

struct WrapOptions {
  int64_t width;
  bool break_long;
  bool on_hyphens;
  std::string sep;
};

// Appends textwrap's lines of `line` to `out`, `o.sep` between them, each
// byte charged to `built` before it is written.
void wrap_line(std::string_view line, const WrapOptions& o, std::string& out, RenderBudget::Scratch& built) {
  WrapChunks chunks(line, o.on_hyphens);
  std::string_view front;
  bool more = chunks.next(front);
  // The width of `front`, kept as a long word is cut line by line: each
  // chunk is measured once.
  int64_t front_len = more ? width_of(front) : 0;
  auto advance = [&]() {
    more = chunks.next(front);
    front_len = more ? width_of(front) : 0;
  };
  bool made = false;
  while (more) {
    if (made && blank(front)) advance();
    if (more && o.break_long && front_len > o.width && !blank(front) &&
        (!o.on_hyphens || front.find('-') == std::string_view::npos)) {
      // A word longer than the width at the start of a line: the steps below
      // would cut it into lines of the width, one at a time. Those lines are
      // counted, charged and written here at once.
      const uint64_t width = static_cast<uint64_t>(o.width);
      const uint64_t lines = (static_cast<uint64_t>(front_len) - 1) / width;
      RenderBudget::steps(lines);
      const size_t cut = text::byte_offset(front, lines * width);
      built.add(lines, o.sep.size());
      built.add(cut);
      out.reserve(out.size() + cut + lines * o.sep.size());
      const bool ascii = cut == lines * width;
      for (uint64_t k = 0; k < lines; ++k) {
        if (made) out += o.sep;
        const size_t end = ascii ? width : text::byte_offset(front, width);
        out.append(front.data(), end);
        made = true;
        front.remove_prefix(end);
      }
      front_len -= static_cast<int64_t>(lines * width);
    }
    // The line is written in place: `mark` is where it starts (before its
    // separator), `content` where its text starts, `last` where its latest
    // chunk starts.
    const size_t mark = out.size();
    size_t content = mark;
    size_t last = mark;
    bool started = false;
    bool last_blank = false;
    auto put = [&](std::string_view piece) {
      if (!started) {
        started = true;
        if (made) {
          built.add(o.sep.size());
          out += o.sep;
        }
        content = out.size();
      }
      built.add(piece.size());
      last = out.size();
      last_blank = blank(piece);
      out += piece;
    };
    int64_t cur_len = 0;
    while (more && cur_len + front_len <= o.width) {
      RenderBudget::step();
      put(front);
      cur_len += front_len;
      advance();
    }
    if (more && front_len > o.width) {
      const int64_t space_left = o.width - cur_len;
      if (o.break_long) {
        size_t end = text::byte_offset(front, static_cast<size_t>(space_left));
        if (o.on_hyphens && space_left > 0) {
          const size_t hyphen = front.substr(0, end).rfind('-');
          if (hyphen != std::string_view::npos && hyphen > 0 &&
              front.substr(0, hyphen).find_first_not_of('-') != std::string_view::npos) {
            end = hyphen + 1;
          }
        }
        RenderBudget::step();
        const std::string_view head = front.substr(0, end);
        put(head);
        front_len -= width_of(head);
        front = front.substr(end);
      } else if (!started) {
        put(front);
        advance();
      }
    }
    if (started && last_blank) out.resize(last);
    if (out.size() == content) {
      out.resize(mark);
    } else {
      made = true;
    }
  }
}

Value f_wordwrap(Evaluator&, const Value& v, CallArgs& a) {
  a.check("do_wordwrap", 5, {"width", "break_long_words", "wrapstring", "break_on_hyphens"});
  WrapOptions o;
  o.width = int_value(arg_or(a, 0, "width", Value(int64_t{79})), "width");
  o.break_long = arg_or(a, 1, "break_long_words", Value(true)).truthy();
  Value wrap = arg_or(a, 2, "wrapstring", Value());
  o.sep = wrap.is_none() ? "\n" : wrap.str();
  o.on_hyphens = arg_or(a, 3, "break_on_hyphens", Value(true)).truthy();
  const std::string converted = v.is_string() ? std::string() : v.str();
  const std::string_view source = v.is_string() ? std::string_view(v.as_string()) : std::string_view(converted);
  RenderBudget::scan(source.size());
  RenderBudget::Scratch built;
  std::string out;
  // The lines are about as long as the text: room for it is made at once
  // when it fits in the budget (what is written is charged as it is).
  if (RenderBudget::fits(1, source.size())) out.reserve(source.size());
  for (size_t pos = 0; pos < source.size();) {
    if (pos > 0) {
      built.add(o.sep.size());
      out += o.sep;
    }
    const text::PieceAt line = text::line_at(source, pos);
    if (o.width <= 0) throw ValueError("invalid width " + std::to_string(o.width) + " (must be > 0)");
    wrap_line(line.text, o, out, built);
    pos = line.next;
  }
  return Value(std::move(out));
}

// ---- striptags ----

std::string unescape_html(const std::string& s) {
  if (s.find('&') == std::string::npos) return s;
  static const re::StaticRegex kCharref(R"(&(#[0-9]+;?|#[xX][0-9a-fA-F]+;?|[^\t\n\f <&#;]{1,32};?))");
  return kCharref->sub(s, [](const re::Match& m) -> std::string {
    const std::string ref(m.group(1));
    if (ref[0] == '#') {
      const bool hex = ref[1] == 'x' || ref[1] == 'X';
      uint64_t num = 0;
      for (size_t i = hex ? 2 : 1; i < ref.size() && ref[i] != ';'; ++i) {
        const char c = ref[i];
        const int d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        num = std::min<uint64_t>(num * (hex ? 16 : 10) + static_cast<uint64_t>(d), 0x7FFFFFFF);
      }
      for (const auto& [from, to] : kInvalidCharrefs) {
        if (from == num) {
          std::string out;
          text::append_utf8(out, to);
          return out;
        }
      }
      if ((num >= 0xD800 && num <= 0xDFFF) || num > 0x10FFFF) return "\xEF\xBF\xBD";
      if (std::find(std::begin(kInvalidCodepoints), std::end(kInvalidCodepoints), num) !=
          std::end(kInvalidCodepoints)) {
        return "";
      }
      std::string out;
      text::append_utf8(out, static_cast<char32_t>(num));
      return out;
    }
    auto lookup = [](const std::string& name) -> const char* {
      auto it = std::lower_bound(std::begin(kHtmlEntities), std::end(kHtmlEntities), name,
                                 [](const HtmlEntity& e, const std::string& n) { return std::strcmp(e.name, n.c_str()) < 0; });
      if (it != std::end(kHtmlEntities) && name == it->name) return it->value;
      return nullptr;
    };
    if (const char* v = lookup(ref)) return v;
    // The longest known prefix, as the HTML5 rules have it.
    for (size_t x = ref.size() - 1; x > 1; --x) {
      if (const char* v = lookup(ref.substr(0, x))) return std::string(v) + ref.substr(x);
    }
    return "&" + ref;
  });
}

// markupsafe removes the first "<!--" ... "-->" of what is left, again and
// again; this does the same in one pass. What lies before the place searched
// stays in `out`, the rest is read from `s` (a cut can only join a new
// "<!--" or "-->" within three bytes of where it was made).
std::string without_comments(std::string_view s) {
  static constexpr std::string_view kOpen = "<!--", kClose = "-->";
  constexpr size_t npos = std::string_view::npos;
  std::string out;
  size_t i = 0;
  // Positions below are in out + s[i:]; `o` is where s[i:] starts.
  while (true) {
    RenderBudget::step();
    const size_t o = out.size();
    const size_t back = std::min<size_t>(o, 3);
    size_t start;
    const size_t joined = (out.substr(o - back) + std::string(s.substr(i, 3))).find(kOpen);
    if (joined < back) {
      start = o - back + joined;
    } else {
      const size_t f = s.find(kOpen, i);
      if (f == npos) break;
      start = o + (f - i);
    }
    size_t stop;
    const size_t in_out = start < o ? (out.substr(start) + std::string(s.substr(i, 2))).find(kClose) : npos;
    if (in_out != npos && start + in_out < o) {
      stop = start + in_out + kClose.size();
    } else {
      const size_t f = s.find(kClose, i + (std::max(start, o) - o));
      if (f == npos) break;
      stop = o + (f - i) + kClose.size();
    }
    if (start < o) {
      out.resize(start);
    } else {
      out.append(s.substr(i, start - o));
    }
    i += stop - o;
  }
  out.append(s.substr(i));
  return out;
}

Value f_striptags(Evaluator&, const Value& v, CallArgs& a) {
  a.check("do_striptags", 0, {});
  const std::string converted = v.is_string() ? std::string() : v.str();
  const std::string_view s = v.is_string() ? std::string_view(v.as_string()) : std::string_view(converted);
  // Two copies at most live at once, none longer than the text.
  RenderBudget::scan(s.size() * 3);
  RenderBudget::Scratch scratch(2 * s.size());
  std::string untagged;
  {
    const std::string uncommented = without_comments(s);
    // Tags in one pass: no "<" is left before the place searched.
    for (size_t i = 0;;) {
      const size_t start = uncommented.find('<', i);
      const size_t end = start == std::string::npos ? start : uncommented.find('>', start);
      if (end == std::string::npos) {
        untagged.append(uncommented, i);
        break;
      }
      untagged.append(uncommented, i, start - i);
      i = end + 1;
    }
  }
  // The words, one space between them.
  std::string collapsed;
  for (size_t i = 0;;) {
    const text::PieceAt word = text::word_at(untagged, i);
    if (word.text.empty()) break;
    if (!collapsed.empty()) collapsed += ' ';
    collapsed += word.text;
    i = word.next;
  }
  untagged = std::string();
  return Value(unescape_html(collapsed));
}

// ---- urlize ----

Value f_urlize(Evaluator&, const Value& v, CallArgs& a) {
  a.check("do_urlize", 5, {"trim_url_limit", "nofollow", "target", "rel", "extra_schemes"});
  const Value trim = arg_or(a, 0, "trim_url_limit", Value());
  const bool nofollow = arg_or(a, 1, "nofollow", Value(false)).truthy();
  const Value target = arg_or(a, 2, "target", Value());
  const Value rel = arg_or(a, 3, "rel", Value());
  const Value extra = arg_or(a, 4, "extra_schemes", Value());

  std::vector<std::string> rel_parts;
  if (rel.truthy()) {
    const std::string rel_given = rel.str();
    for (auto p : text::split_whitespace(rel_given)) rel_parts.emplace_back(p);
  }
  if (nofollow) rel_parts.emplace_back("nofollow");
  rel_parts.emplace_back("noopener");
  std::sort(rel_parts.begin(), rel_parts.end());
  rel_parts.erase(std::unique(rel_parts.begin(), rel_parts.end()), rel_parts.end());
  const std::string rel_text = text::join(rel_parts, " ");
  std::vector<std::string> schemes;
  if (!extra.is_none()) {
    static const re::StaticRegex kScheme(R"(^([\w.+-]{2,}:(/){0,2})$)");
    for (const auto& s : iterate(extra)) {
      if (!s.is_string() || !kScheme->fullmatch(s.as_string())) {
        throw TemplateRuntimeError(s.repr() + " is not a valid URI scheme prefix.");
      }
      schemes.push_back(s.as_string());
    }
  }
  std::optional<int64_t> limit;
  if (!trim.is_none()) limit = int_value(trim, "trim_url_limit");
  auto trim_url = [&](const std::string& x) {
    if (limit && static_cast<int64_t>(text::length(x)) > *limit) {
      return std::string(text::prefix(x, static_cast<size_t>(std::max<int64_t>(0, *limit)))) + "...";
    }
    return x;
  };
  const std::string rel_attr = rel_text.empty() ? "" : " rel=\"" + html_escape(rel_text) + "\"";
  const std::string target_attr = target.truthy() ? " target=\"" + html_escape(target.str()) + "\"" : "";

  static const re::StaticRegex kHttp(
      R"(^(?:(https?://|www\.)(([\w%-]+\.)+)?([a-z]{2,63}|xn--[\w%]{2,59})|([\w%-]{2,63}\.)+(com|net|int|edu|gov|org|info|mil)|(https?://)((([\d]{1,3})(\.[\d]{1,3}){3})|(\[([\da-f]{0,4}:){2}([\da-f]{0,4}:?){1,6}])))(?::[\d]{1,5})?(?:[/?#]\S*)?$)",
      re::kIgnoreCase);
  static const re::StaticRegex kEmail(R"(^\S+@\w[\w.-]*\.\w+$)");
  static const re::StaticRegex kHead(R"(^([(<]|&lt;)+)");
  static const re::StaticRegex kTail(R"(([)>.,\n]|&gt;)+$)");

  const std::string escaped = escape_for_markup(v);
  RenderBudget::scan(escaped.size());
  RenderBudget::Scratch built(escaped.size());
  // The result is at least as long as the escaped text: that much is
  // charged, and made room for, at once.
  built.add(escaped.size());
  std::string out;
  out.reserve(escaped.size());
  uint64_t prepaid = escaped.size();
  auto put = [&](std::string_view piece) {
    const uint64_t paid = std::min<uint64_t>(prepaid, piece.size());
    prepaid -= paid;
    built.add(piece.size() - paid);
    out += piece;
  };
  auto word = [&](std::string middle) {
    RenderBudget::step();
    std::string head, tail;
    // (The patterns are run only where they can match: most words are plain.)
    const char first = middle.empty() ? '\0' : middle[0];
    if (first != '(' && first != '<' && first != '&') {
      // No head.
    } else if (auto m = kHead->match(middle)) {
      head = std::string(m->group());
      middle = middle.substr(m->end());
    }
    const char last = middle.empty() ? '\0' : middle.back();
    for (std::string_view end : {")", ">", ".", ",", "\n", "&gt;"}) {
      if (last != end.back()) continue;
      if (text::ends_with(middle, end)) {
        if (auto m = kTail->search(middle)) {
          tail = middle.substr(m->start());
          middle = middle.substr(0, m->start());
        }
        break;
      }
    }
    auto count = [](std::string_view s, std::string_view sub) {
      size_t n = 0;
      for (size_t p = s.find(sub); p != std::string::npos; p = s.find(sub, p + sub.size())) ++n;
      return n;
    };
    // (Only an opening "(", "<" or "&lt;" in the middle moves closing ones.)
    const bool opens = middle.find_first_of("(<&") != std::string::npos;
    for (auto [open, close] : {std::pair<std::string_view, std::string_view>{"(", ")"}, {"<", ">"}, {"&lt;", "&gt;"}}) {
      if (!opens) break;
      const size_t opened = count(middle, open);
      if (opened <= count(middle, close)) continue;
      const size_t moves = std::min(opened, count(tail, close));
      for (size_t k = 0; k < moves; ++k) {
        const size_t end_index = tail.find(close) + close.size();
        middle += tail.substr(0, end_index);
        tail = tail.substr(end_index);
      }
    }
    // Every address kHttp takes has a "." or starts with "http".
    const bool may_be_url = middle.find('.') != std::string::npos ||
                            (middle.size() >= 4 && text::to_lower(middle.substr(0, 4)) == "http");
    if (may_be_url && kHttp->match(middle)) {
      const bool has_scheme = text::starts_with(middle, "https://") || text::starts_with(middle, "http://");
      middle = "<a href=\"" + std::string(has_scheme ? "" : "https://") + middle + "\"" + rel_attr +
               target_attr + ">" + trim_url(middle) + "</a>";
    } else if (text::starts_with(middle, "mailto:") && kEmail->match(middle.substr(7))) {
      middle = "<a href=\"" + middle + "\">" + middle.substr(7) + "</a>";
    } else if (middle.find('@') != std::string::npos && !text::starts_with(middle, "www.") &&
               !text::starts_with(middle, "@") && middle.find(':') == std::string::npos &&
               kEmail->match(middle)) {
      middle = "<a href=\"mailto:" + middle + "\">" + middle + "</a>";
    } else {
      const std::string original = middle;
      for (const auto& scheme : schemes) {
        if (original != scheme && text::starts_with(original, scheme)) {
          middle = "<a href=\"" + original + "\"" + rel_attr + target_attr + ">" + original + "</a>";
        }
      }
    }
    put(head);
    put(middle);
    put(tail);
  };
  // Words and the white space between them (which stays as it is), one at
  // a time.
  size_t pos = 0;
  while (true) {
    const text::PieceAt next = text::word_at(escaped, pos);
    if (next.text.empty()) break;
    const size_t start = static_cast<size_t>(next.text.data() - escaped.data());
    put(std::string_view(escaped).substr(pos, start - pos));
    word(std::string(next.text));
    pos = next.next;
  }
  put(std::string_view(escaped).substr(pos));
  return Value(std::move(out));
}

// ---- xmlattr ----

Value f_xmlattr(Evaluator&, const Value& v, CallArgs& a) {
  a.check("do_xmlattr", 1, {"autospace"});
  const bool autospace = arg_or(a, 0, "autospace", Value(true)).truthy();
  if (!v.is_dict()) {
    v.require_defined();
    throw TypeError(quoted_type(v) + " object has no attribute 'items'");
  }
  std::vector<std::string> items;
  for (const auto& [k, x] : v.as_dict()->items) {
    if (x.is_none() || x.is_undefined()) continue;
    const std::string key = k.str();
    for (char c : key) {
      if (c == '/' || c == '>' || c == '=' || c == ' ' || (c >= '\t' && c <= '\r') ||
          (c >= 0x1c && c <= 0x1f)) {
        throw ValueError("Invalid character in attribute name: " + k.repr());
      }
    }
    items.push_back(escape_for_markup(k) + "=\"" + escape_for_markup(x) + "\"");
  }
  std::string rv = text::join(items, " ");
  if (autospace && !rv.empty()) rv = " " + rv;
  return Value(std::move(rv));
}

// ---- filesizeformat ----

Value f_filesizeformat(Evaluator&, const Value& v, CallArgs& a) {
  a.check("do_filesizeformat", 1, {"binary"});
  const bool binary = arg_or(a, 0, "binary", Value(false)).truthy();
  // Jinja2 takes float(value): a number as its nearest double, a text as
  // float() reads it ("1_000", " 1e3 ", "inf"; not "0x1F").
  double bytes = 0;
  if (v.is_number()) {
    bytes = v.to_double();
  } else if (v.is_string()) {
    RenderBudget::scan(v.as_string().size());
    const std::optional<double> read = text::read_float(v.as_string());
    if (!read) throw ValueError("could not convert string to float: " + v.repr());
    bytes = *read;
  } else {
    v.require_defined();
    throw TypeError("float() argument must be a string or a real number, not " + quoted_type(v));
  }
  const int64_t base = binary ? 1024 : 1000;
  static const char* const kDecimal[] = {"kB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
  static const char* const kBinary[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "ZiB", "YiB"};
  if (bytes == 1) return Value("1 Byte");
  if (bytes < static_cast<double>(base)) {
    // int(bytes): every digit of the whole part, however negative.
    if (std::isinf(bytes)) throw OverflowError("cannot convert float infinity to integer");
    return Value(integer_of_whole_double(std::trunc(bytes)).str() + " Bytes");
  }
  // Python compares the float with the exact integer base**k (the double
  // 1e24 is below 10**24: 1000.0 ZB) and divides by that integer's nearest
  // double. NaN is below none of them.
  int128 unit = base;
  const char* prefix = nullptr;
  for (int i = 0; i < 8; ++i) {
    unit *= base;
    prefix = binary ? kBinary[i] : kDecimal[i];
    if (compare_numbers(Value(bytes), integer_value(unit)) < 0) break;
  }
  const double scaled = static_cast<double>(base) * bytes / static_cast<double>(unit);
  if (std::isnan(scaled)) return Value(std::string("nan ") + prefix);  // never "-nan"
  // At most 306 digits: bytes < 2^1024 and unit >= 10^6.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.1f %s", scaled, prefix);
  return Value(std::string(buf));
}

// ---- urlencode ----

// Python's quote of a text's UTF-8 bytes: letters, digits and "_.-~" stay,
// and "/" outside a query; in a query a space becomes "+"; every other byte
// is %XX.
bool url_kept(unsigned char c, bool for_query) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-' || c == '~' || (c == '/' && !for_query) || (c == ' ' && for_query);
}

// Appends the quoted form of `s` to `out`, its exact size charged to `held`
// before it is written.
void append_url_quoted(std::string& out, std::string_view s, bool for_query, RenderBudget::Scratch& held) {
  static const char* const kHex = "0123456789ABCDEF";
  RenderBudget::scan(2 * s.size());
  uint64_t size = 0;
  for (unsigned char c : s) size += url_kept(c, for_query) ? 1 : 3;
  held.add(size);
  if (out.empty()) out.reserve(size);
  for (unsigned char c : s) {
    if (c == ' ' && for_query) {
      out += '+';
    } else if (url_kept(c, for_query)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

// Calls `f` with the text form of `v`: a text itself, else its printed form.
template <typename F>
void with_text(const Value& v, F&& f) {
  if (v.is_string()) {
    f(std::string_view(v.as_string()));
  } else {
    f(std::string_view(v.str()));
  }
}

Value f_urlencode(Evaluator&, const Value& v, CallArgs& a) {
  a.check("do_urlencode", 0, {});
  RenderBudget::Scratch held;
  std::string out;
  if (v.is_string() || !(v.is_list() || v.is_dict() || v.is_undefined())) {
    with_text(v, [&](std::string_view s) { append_url_quoted(out, s, false, held); });
    return Value(std::move(out));
  }
  // "key=value" pairs joined by "&", written one after another.
  bool first = true;
  auto add = [&](const Value& k, const Value& x) {
    RenderBudget::step();
    held.add(first ? 1 : 2);
    if (!first) out += '&';
    first = false;
    with_text(k, [&](std::string_view s) { append_url_quoted(out, s, true, held); });
    out += '=';
    with_text(x, [&](std::string_view s) { append_url_quoted(out, s, true, held); });
  };
  if (v.is_dict()) {
    for (const auto& [k, x] : v.as_dict()->items) add(k, x);
  } else {
    for (const auto& pair : iterate(v)) {
      auto kv = iterate(pair);
      if (kv.size() != 2) {
        throw ValueError("too many values to unpack (expected 2)");
      }
      add(kv[0], kv[1]);
    }
  }
  return Value(std::move(out));
}

// ---- pprint: Python's pprint.pformat (width 80, sorted dict keys) ----

// Every text it builds is charged, steps and bytes, before it is added to:
// printing a nested value flattens each level again, so the work grows with
// the depth, and the bytes are working memory given back at the end.
class PrettyPrinter {
 public:
  std::string format(const Value& v) {
    std::string out;
    write(out, v, 0, 0, 0);
    return out;
  }

 private:
  static constexpr int64_t kWidth = 80;

  void add(std::string& to, std::string_view piece) {
    RenderBudget::scan(piece.size());
    scratch_.add(piece.size());
    to += piece;
  }

  static std::vector<const std::pair<Value, Value>*> sorted_items(const Dict& d) {
    RenderBudget::steps(d.items.size());
    std::vector<const std::pair<Value, Value>*> items;
    for (const auto& e : d.items) items.push_back(&e);
    std::stable_sort(items.begin(), items.end(), [](const auto* x, const auto* y) {
      try {
        return values_less(x->first, y->first);
      } catch (const TypeError&) {
        return x->first.type_name() < y->first.type_name();
      }
    });
    return items;
  }

  std::string repr(const Value& v) {
    std::string out;
    add(out, v.repr());
    return out;
  }

  // Values nest as deep as a template builds them: like printing, pprint
  // holds a level of the render's depth per level it descends (depth.h).
  std::string flat(const Value& v) {
    RenderBudget::step();
    if (v.is_dict()) {
      const RenderDepth level;
      const Dict& d = *v.as_dict();
      if (d.items.empty()) return "{}";
      std::string out = "{";
      bool first = true;
      for (const auto* e : sorted_items(d)) {
        if (!first) add(out, ", ");
        first = false;
        add(out, flat(e->first));
        add(out, ": ");
        add(out, flat(e->second));
      }
      return out + "}";
    }
    if (v.is_list() && (v.as_list()->kind == List::Kind::kList || v.as_list()->kind == List::Kind::kTuple)) {
      const RenderDepth level;
      const List& l = *v.as_list();
      const bool tuple = l.kind == List::Kind::kTuple;
      std::string out = tuple ? "(" : "[";
      for (size_t i = 0; i < l.items.size(); ++i) {
        if (i) add(out, ", ");
        add(out, flat(l.items[i]));
      }
      if (tuple && l.items.size() == 1) out += ",";
      return out + (tuple ? ")" : "]");
    }
    return repr(v);
  }

  static int64_t len(const std::string& s) { return static_cast<int64_t>(text::length(s)); }

  void write(std::string& out, const Value& v, int64_t indent, int64_t allowance, int level) {
    const std::string rep = flat(v);
    if (len(rep) <= kWidth - indent - allowance) {
      add(out, rep);
      return;
    }
    if (v.is_dict()) {
      const RenderDepth level_held;
      out += '{';
      const auto items = sorted_items(*v.as_dict());
      const int64_t inner = indent + 1;
      for (size_t i = 0; i < items.size(); ++i) {
        const bool last = i + 1 == items.size();
        const std::string key = flat(items[i]->first);
        add(out, key);
        add(out, ": ");
        write(out, items[i]->second, inner + len(key) + 2, last ? allowance + 1 : 1, level + 1);
        if (!last) add(out, ",\n" + std::string(static_cast<size_t>(inner), ' '));
      }
      out += '}';
      return;
    }
    if (v.is_list() && (v.as_list()->kind == List::Kind::kList || v.as_list()->kind == List::Kind::kTuple)) {
      const RenderDepth level_held;
      const List& l = *v.as_list();
      const bool tuple = l.kind == List::Kind::kTuple;
      const std::string close = tuple ? (l.items.size() == 1 ? ",)" : ")") : "]";
      out += tuple ? '(' : '[';
      const int64_t inner = indent + 1;
      const int64_t outer_allowance = allowance + len(close);
      for (size_t i = 0; i < l.items.size(); ++i) {
        const bool last = i + 1 == l.items.size();
        if (i) add(out, ",\n" + std::string(static_cast<size_t>(inner), ' '));
        write(out, l.items[i], inner, last ? outer_allowance : 1, level + 1);
      }
      add(out, close);
      return;
    }
    if (v.is_string() && !v.as_string().empty() && !v.is_markup()) {
      write_text(out, v.as_string(), indent, allowance, level + 1);
      return;
    }
    add(out, rep);
  }

  // A long text as adjacent literals broken after white space. Its lines
  // and their parts are read one at a time.
  void write_text(std::string& out, const std::string& s, int64_t indent, int64_t allowance, int level) {
    std::vector<std::string> chunks;
    if (level == 1) {
      indent += 1;
      allowance += 1;
    }
    const int64_t max_width = kWidth - indent;
    int64_t max_width1 = max_width;
    std::string rep;
    auto keep = [&](std::string chunk) {
      scratch_.add(sizeof(std::string));
      chunks.push_back(std::move(chunk));
    };
    for (size_t pos = 0; pos < s.size();) {
      // The line with its break.
      const size_t next = text::line_at(s, pos).next;
      const std::string_view line = std::string_view(s).substr(pos, next - pos);
      pos = next;
      const bool last_line = pos == s.size();
      rep = repr(Value(std::string(line)));
      if (last_line) max_width1 -= allowance;
      if (len(rep) <= max_width1) {
        keep(rep);
        continue;
      }
      int64_t max_width2 = max_width;
      std::string current;
      for (size_t at = 0; at < line.size();) {
        RenderBudget::step();
        // The part at `at`: a word (none at the start of a line that starts
        // with white space) and the white space after it.
        const text::PieceAt word = text::word_at(line, at);
        const size_t word_end = word.text.data() == line.data() + at ? word.next : at;
        const text::PieceAt after = text::word_at(line, word_end);
        const size_t end = after.text.empty() ? line.size() : static_cast<size_t>(after.text.data() - line.data());
        const std::string_view part = line.substr(at, end - at);
        at = end;
        std::string candidate = current;
        add(candidate, part);
        if (at == line.size() && last_line) max_width2 -= allowance;
        if (len(repr(Value(candidate))) > max_width2) {
          if (!current.empty()) keep(repr(Value(current)));
          current = std::string(part);
        } else {
          current = std::move(candidate);
        }
      }
      if (!current.empty()) keep(repr(Value(current)));
    }
    if (chunks.size() == 1) {
      add(out, rep);
      return;
    }
    if (level == 1) out += '(';
    for (size_t i = 0; i < chunks.size(); ++i) {
      if (i) add(out, "\n" + std::string(static_cast<size_t>(indent), ' '));
      add(out, chunks[i]);
    }
    if (level == 1) out += ')';
  }

  RenderBudget::Scratch scratch_;
};

Value f_pprint(Evaluator&, const Value& v, CallArgs& a) {
  a.check("do_pprint", 0, {});
  return Value(PrettyPrinter().format(v));
}

// ---- groupby, slice, random ----

// Jinja2's attribute getter: a dotted path of names and item numbers.
Value attribute_of(const Value& item, const Value& attribute, const std::optional<Value>& dflt) {
  Value v = item;
  if (attribute.is_int()) {
    v = get_item(v, attribute);
  } else {
    const std::string path = attribute.str();
    for (auto part : text::split(path, ".")) {
      const bool digits = !part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
      v = digits && part.size() < 18 ? get_item(v, Value(static_cast<int64_t>(std::stoll(std::string(part)))))
                                     : get_item(v, Value(part));
      if (v.is_undefined()) break;
    }
  }
  if (v.is_undefined() && dflt) return *dflt;
  return v;
}

Value f_groupby(Evaluator&, const Value& v, CallArgs& a) {
  a.check("do_groupby", 3, {"attribute", "default", "case_sensitive"});
  const auto attribute = a.get(0, "attribute");
  if (!attribute) throw TypeError("do_groupby() missing 1 required positional argument: 'attribute'");
  const std::optional<Value> dflt = a.get(1, "default");
  const bool cs = arg_or(a, 2, "case_sensitive", Value(false)).truthy();
  std::vector<std::pair<Value, Value>> keyed;
  for (auto& item : iterate(v)) {
    Value key = attribute_of(item, *attribute, dflt && !dflt->is_none() ? dflt : std::nullopt);
    if (!cs && key.is_string()) key = Value(text::to_lower(key.as_string()));
    keyed.emplace_back(std::move(key), std::move(item));
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& x, const auto& y) { return values_less(x.first, y.first); });
  std::vector<Value> groups;
  for (size_t i = 0; i < keyed.size();) {
    size_t j = i;
    std::vector<Value> members;
    while (j < keyed.size() && values_equal(keyed[j].first, keyed[i].first)) members.push_back(keyed[j++].second);
    // The group shows the key as the first member has it (its own case).
    Value grouper = cs ? keyed[i].first
                       : attribute_of(members.front(), *attribute, dflt && !dflt->is_none() ? dflt : std::nullopt);
    ListPtr group = make_list({grouper, Value(make_list(std::move(members)))}, List::Kind::kTuple);
    group->group_tuple = true;
    groups.emplace_back(group);
    i = j;
  }
  return Value(make_list(std::move(groups)));
}

Value f_slice(Evaluator&, const Value& v, CallArgs& a) {
  a.check("do_slice", 2, {"slices", "fill_with"});
  const auto n = a.get(0, "slices");
  if (!n) throw TypeError("do_slice() missing 1 required positional argument: 'slices'");
  const int64_t slices = int_value(*n, "slices");
  const Value fill = arg_or(a, 1, "fill_with", Value());
  const std::vector<Value> seq = iterate(v);
  const int64_t length = static_cast<int64_t>(seq.size());
  if (slices == 0) throw ArithmeticError("integer division or modulo by zero");
  std::vector<Value> out;
  if (slices < 0) return Value(make_list(std::move(out), List::Kind::kGenerator));
  RenderBudget::bytes(static_cast<uint64_t>(slices), sizeof(Value) + sizeof(List));
  RenderBudget::steps(static_cast<uint64_t>(slices));
  const int64_t per = length / slices;
  const int64_t extra = length % slices;
  int64_t offset = 0;
  for (int64_t k = 0; k < slices; ++k) {
    const int64_t start = offset + k * per;
    if (k < extra) ++offset;
    const int64_t end = offset + (k + 1) * per;
    std::vector<Value> part(seq.begin() + std::min(start, length), seq.begin() + std::min(end, length));
    if (!fill.is_none() && k >= extra) part.push_back(fill);
    out.emplace_back(make_list(std::move(part)));
  }
  return Value(make_list(std::move(out), List::Kind::kGenerator));
}

Value f_random(Evaluator& ev, const Value& v, CallArgs& a) {
  a.check("do_random", 0, {});
  if (v.is_list() && v.as_list()->kind == List::Kind::kGenerator) {
    throw TypeError("object of type 'generator' has no len()");
  }
  const std::vector<Value> items = v.is_dict() ? std::vector<Value>{} : iterate(v);
  if (v.is_dict() && !v.as_dict()->items.empty()) {
    // random.choice indexes the sequence; a dict is indexed by key.
    const int64_t i = ev.random().below(static_cast<uint32_t>(v.as_dict()->items.size()));
    return get_item(v, Value(i));
  }
  if (items.empty()) return Value::undefined(UndefinedValue::Form::kFixed, "No random item, sequence was empty.");
  return items[ev.random().below(static_cast<uint32_t>(items.size()))];
}

// A filter whose patterns meet the text: a pattern's work limit, reached on
// a long or contrived text, ends the render as the budget does.
template <FilterFn F>
Value pattern_limited(Evaluator& ev, const Value& v, CallArgs& a) {
  try {
    return F(ev, v, a);
  } catch (const RegexError& e) {
    throw TemplateRuntimeError(std::string("template rendering exceeded the work limit of a filter's pattern: ") +
                               e.what());
  }
}

}  // namespace

FilterFn find_text_filter(std::string_view name) {
  if (name.size() > kLongestBuiltinName) return nullptr;
  static const auto* table = new std::unordered_map<std::string_view, FilterFn>{
      {"wordwrap", pattern_limited<f_wordwrap>}, {"striptags", pattern_limited<f_striptags>},
      {"urlize", pattern_limited<f_urlize>},     {"xmlattr", f_xmlattr},
      {"filesizeformat", f_filesizeformat},      {"urlencode", f_urlencode},
      {"pprint", pattern_limited<f_pprint>},     {"groupby", f_groupby},
      {"slice", f_slice},       {"random", f_random},
  };
  auto it = table->find(name);
  return it == table->end() ? nullptr : it->second;
}

}  // namespace tavllm::jinja
