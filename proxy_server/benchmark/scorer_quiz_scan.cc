#include "benchmark/scorer_quiz_scan.h"

#include "core/text.h"

namespace tavllm::benchmark::quiz_scan {
namespace {

bool is_letter(char32_t cp) { return (cp >= 'A' && cp <= 'J') || (cp >= 'a' && cp <= 'j'); }

// The text read by code point in place; indexes are byte offsets at the
// start of a code point. Each white-space run is skipped by one attempt at
// most a few times (the runs lie after keywords, after "is" and around the
// asterisks and the letter, and every attempt starts at a keyword), so the
// scans stay linear.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  size_t size() const { return text_.size(); }
  // The code point at i; 0 at the end (0 is in no class the scans test).
  char32_t at(size_t i) const {
    if (i >= text_.size()) return 0;
    const auto lead = static_cast<unsigned char>(text_[i]);
    if (lead < 0x80) return lead;
    const size_t len = length(i);
    char32_t cp = len == 2 ? lead & 0x1F : len == 3 ? lead & 0x0F : lead & 0x07;
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text_[i + k]) & 0x3F);
    return cp;
  }
  // The index after the code point at i.
  size_t next(size_t i) const { return i >= text_.size() ? i : i + length(i); }
  // The index of the code point before i (i > 0).
  size_t previous(size_t i) const {
    do --i;
    while (i > 0 && (static_cast<unsigned char>(text_[i]) & 0xC0) == 0x80);
    return i;
  }
  bool is_space(size_t i) const { return i < text_.size() && text::is_space(at(i)); }
  size_t skip_space(size_t i) const {
    while (is_space(i)) i = next(i);
    return i;
  }
  bool is_word(size_t i) const {
    if (i >= text_.size()) return false;
    const char32_t cp = at(i);
    return cp == '_' || text::is_alnum(cp);
  }
  // "\b" before index i.
  bool boundary(size_t i) const { return (i > 0 && is_word(previous(i))) != is_word(i); }

  // A lower-case ASCII keyword at i, case-insensitively as the regex
  // engine reads "(?i)": ASCII case, and U+017F for "s". The index after
  // it, or nullopt.
  std::optional<size_t> keyword(size_t i, std::string_view word) const {
    for (const char w : word) {
      if (i >= text_.size()) return std::nullopt;
      const auto c = static_cast<unsigned char>(text_[i]);
      if (c < 0x80 && (c | 0x20) == static_cast<unsigned char>(w) && w >= 'a' && w <= 'z') {
        ++i;
      } else if (w == 's' && text_.substr(i, 2) == "\u017f") {
        i += 2;
      } else {
        return std::nullopt;
      }
    }
    return i;
  }

  // Up to `most` ASCII characters c from i: the index after them.
  size_t skip_repeat(size_t i, char c, size_t most) const {
    for (size_t k = 0; k < most && i < text_.size() && text_[i] == c; ++k) ++i;
    return i;
  }

 private:
  size_t length(size_t i) const {
    const auto lead = static_cast<unsigned char>(text_[i]);
    return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  }

  std::string_view text_;
};

// A match: the index of its letter and the index just past its end.
struct Found {
  size_t letter;
  size_t end;
};

// "\s*\*{0,2}\s*([A-Ja-j])\b\s*\*{0,2}" from i. Every run is greedy and
// nothing after it can start with what it gave back (white space, an
// asterisk), so only its longest form can lead to a match.
std::optional<Found> letter_tail(const Reader& d, size_t i) {
  const size_t letter = d.skip_space(d.skip_repeat(d.skip_space(i), '*', 2));
  if (!is_letter(d.at(letter)) || !d.boundary(letter + 1)) return std::nullopt;  // letters are one byte
  return Found{letter, d.skip_repeat(d.skip_space(letter + 1), '*', 2)};
}

// "\s*(?:is|:)?" then letter_tail, from i (just after the keyword). The
// run before "is" or ":" must be whole; without them it gives the same
// position, so the three ways are: "is", ":", nothing, in that order.
std::optional<Found> after_keyword(const Reader& d, size_t i) {
  const size_t r = d.skip_space(i);
  if (const auto after_is = d.keyword(r, "is")) {
    if (auto f = letter_tail(d, *after_is)) return f;
  } else if (d.at(r) == ':') {
    if (auto f = letter_tail(d, r + 1)) return f;
  }
  return letter_tail(d, r);
}

// "first\s+second" at i: the index after it. The run is whole, since the
// second keyword cannot start with white space.
std::optional<size_t> keyword_pair(const Reader& d, size_t i, std::string_view first, std::string_view second) {
  const auto after_first = d.keyword(i, first);
  if (!after_first || !d.is_space(*after_first)) return std::nullopt;
  return d.keyword(d.skip_space(*after_first), second);
}

// Matches found as finditer finds them: from each code point in turn, and
// after a match from its end (matches are never empty). The byte offset of
// the letter of the last one.
template <class Attempt>
std::optional<size_t> last_match(const Reader& d, Attempt attempt) {
  std::optional<size_t> last;
  for (size_t i = 0; i < d.size();) {
    if (const std::optional<Found> f = attempt(i)) {
      last = f->letter;
      i = f->end;
    } else {
      i = d.next(i);
    }
  }
  return last;
}

}  // namespace

std::optional<size_t> last_answer_is(std::string_view text) {
  const Reader d(text);
  return last_match(d, [&](size_t i) -> std::optional<Found> {
    // With "correct\s+" first; without it "answer" would have to start at
    // the same index, which holds "correct" then.
    if (const auto after = keyword_pair(d, i, "correct", "answer")) {
      if (auto f = after_keyword(d, *after)) return f;
    }
    if (const auto after = d.keyword(i, "answer")) return after_keyword(d, *after);
    return std::nullopt;
  });
}

std::optional<size_t> last_final_answer(std::string_view text) {
  const Reader d(text);
  const auto colon_tail = [&](size_t after) -> std::optional<Found> {
    const size_t r = d.skip_space(after);
    if (d.at(r) != ':') return std::nullopt;
    return letter_tail(d, r + 1);
  };
  return last_match(d, [&](size_t i) -> std::optional<Found> {
    if (const auto after = keyword_pair(d, i, "final", "answer")) {
      if (auto f = colon_tail(*after)) return f;
    }
    if (const auto after = d.keyword(i, "answer")) return colon_tail(*after);
    return std::nullopt;
  });
}

std::optional<size_t> last_option(std::string_view text) {
  const Reader d(text);
  return last_match(d, [&](size_t i) -> std::optional<Found> {
    // The four keywords differ by their first two letters: at most one
    // starts at i.
    for (std::string_view word : {"option", "select", "choose"}) {
      if (const auto after = d.keyword(i, word)) return after_keyword(d, *after);
    }
    if (const auto after = keyword_pair(d, i, "correct", "option")) return after_keyword(d, *after);
    return std::nullopt;
  });
}

std::optional<size_t> last_boxed(std::string_view text) {
  constexpr std::string_view kOpen = "\\boxed{";
  std::optional<size_t> last;
  for (size_t i = text.find(kOpen); i != std::string_view::npos; i = text.find(kOpen, i + 1)) {
    const size_t letter = i + kOpen.size();
    if (letter + 1 < text.size() && is_letter(static_cast<unsigned char>(text[letter])) && text[letter + 1] == '}') {
      last = letter;
    }
  }
  return last;
}

std::optional<size_t> last_bold(std::string_view text) {
  std::optional<size_t> last;
  size_t i = text.find("**");
  while (i != std::string_view::npos) {
    if (i + 4 < text.size() && is_letter(static_cast<unsigned char>(text[i + 2])) && text[i + 3] == '*' &&
        text[i + 4] == '*') {
      last = i + 2;
      i = text.find("**", i + 5);  // matches do not overlap
    } else {
      i = text.find("**", i + 1);
    }
  }
  return last;
}

std::optional<size_t> last_line_leading(std::string_view text) {
  const Reader d(text);
  return last_match(d, [&](size_t i) -> std::optional<Found> {
    // "^" at a line start, or "\n" at i: the white-space run after either
    // ends at the same index, as the line feed is white space.
    const bool line_start = i == 0 || d.at(d.previous(i)) == '\n';
    if (!line_start && d.at(i) != '\n') return std::nullopt;
    const size_t letter = d.skip_space(i);
    // The letter and the full stop are one byte each.
    if (!is_letter(d.at(letter)) || d.at(letter + 1) != '.' || !d.is_space(letter + 2)) return std::nullopt;
    return Found{letter, d.next(letter + 2)};
  });
}

std::optional<size_t> lone_letter(std::string_view text) {
  const Reader d(text);
  const size_t letter = d.skip_space(0);
  if (!is_letter(d.at(letter))) return std::nullopt;
  size_t i = d.skip_space(letter + 1);
  if (d.at(i) == '.' || d.at(i) == ')') i = d.skip_space(i + 1);
  // "$": the end, or before a final line feed, which the run has taken.
  if (i != d.size()) return std::nullopt;
  return letter;
}

std::optional<size_t> last_standalone(std::string_view text) {
  // The last match is the last letter with no word character on either
  // side; a letter is one byte, never inside another character.
  const Reader d(text);
  for (size_t i = d.size(); i-- > 0;) {
    if (is_letter(static_cast<unsigned char>(text[i])) && !d.is_word(i + 1) && (i == 0 || !d.is_word(d.previous(i)))) {
      return i;
    }
  }
  return std::nullopt;
}

}  // namespace tavllm::benchmark::quiz_scan
