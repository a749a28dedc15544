// Substring search in time linear in the text searched, whatever the text and
// the needle hold.
//
// A naive search (std::string::find, or Horspool's skips) compares up to the
// needle's length at every position: a text of a's searched for a's ending
// in a b takes n * m steps. This one is the two-way algorithm of Crochemore
// and Perrin: the needle is cut once at a critical factorization u v; each
// window compares v left to right, then u right to left, and shifts by the
// needle's period, remembering in a periodic needle how much of the next
// window is known to match. A search of n units makes at most about 2n unit
// comparisons and n lookups of a table of skips (Horspool's last-unit rule,
// consulted only where nothing is remembered, so the bound holds), after
// O(m) work on the needle of m units.
//
// Searches run from a text's start (the first occurrence) or from its end
// (the last): the backward search is the same algorithm over the reversed
// needle and text, with its own factorization.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tavllm::text {

enum class SearchFrom { kStart, kEnd };

// A needle prepared for repeated searches (O(m) work once) over texts of
// `Char` units: bytes (char) or code points (char32_t).
// The needle's storage must outlive the searcher. Searches are const and
// allocate nothing.
template <typename Char>
class BasicSearcher {
 public:
  using View = std::basic_string_view<Char>;

  BasicSearcher(View needle, SearchFrom from);

  // Where the first (kStart) or last (kEnd) occurrence of the needle in
  // `text` begins, or View::npos. The empty needle occurs at 0 (kStart) or
  // at text.size() (kEnd), as std::string's find and rfind say.
  size_t find(View text) const;

 private:
  template <bool kReversed>
  size_t two_way(View text) const;

  View needle_;
  SearchFrom from_;
  // The factorization u v of the needle as searched (reversed for kEnd):
  // u ends at index ell_ (-1: u is empty).
  ptrdiff_t ell_ = -1;
  // The needle's period when periodic_, else a shift that skips no
  // occurrence after v matched and u did not.
  ptrdiff_t period_ = 1;
  bool periodic_ = false;
  // Per unit (its low byte), how far the window may move when it is the
  // window's last unit: the distance from its last place in the needle to
  // the needle's end, capped at 255 (a shorter skip is always safe).
  uint8_t skip_[256];
};

using Searcher = BasicSearcher<char>;
using Searcher32 = BasicSearcher<char32_t>;

// One search each: the first / last place `needle` begins in `text`, or
// npos (0 / text.size() for the empty needle).
size_t find(std::string_view text, std::string_view needle);
size_t rfind(std::string_view text, std::string_view needle);

// Where the longest suffix of `text` that is a prefix of `needle` (the whole
// needle included) begins, or npos when no suffix of one unit or more is:
// the part of a growing text that may still become the needle. Linear in the
// shorter of the two (the prefix function of the needle's first units, then
// one pass over as many of the text's last ones), whatever they hold.
size_t partial_suffix(std::string_view text, std::string_view needle);

}  // namespace tavllm::text
