#include "core/text_search.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace tavllm::text {

namespace {

// The units of a needle or a text, read from the start or from the end.
template <typename Char, bool kReversed>
struct SearchUnits {
  const Char* data;
  ptrdiff_t size;
  Char operator[](ptrdiff_t i) const { return kReversed ? data[size - 1 - i] : data[i]; }
};

// The skip table's index of a unit (conversion to unsigned is modular).
template <typename Char>
uint8_t skip_index(Char c) {
  return static_cast<uint8_t>(c);
}

// The lexicographically greatest suffix of x[0, m) under the units' order
// (`reverse_order`: the opposite order), as the index just before it and its
// period; Crochemore and Perrin's computation, at most 2m comparisons. The
// later start of the two orders' suffixes is a critical factorization.
template <typename Units>
std::pair<ptrdiff_t, ptrdiff_t> maximal_suffix(const Units& x, ptrdiff_t m, bool reverse_order) {
  ptrdiff_t before = -1;  // the suffix starts at before + 1
  ptrdiff_t j = 0;        // a rival suffix starts at j + 1...
  ptrdiff_t k = 1;        // ...and agrees with it on k - 1 units
  ptrdiff_t period = 1;
  while (j + k < m) {
    const auto a = x[j + k];
    const auto b = x[before + k];
    if (a == b) {
      if (k == period) {
        j += period;
        k = 1;
      } else {
        ++k;
      }
    } else if ((a < b) != reverse_order) {
      // The rival is smaller: the suffix's period grows to cover it.
      j += k;
      k = 1;
      period = j - before;
    } else {
      // The rival is greater: it becomes the suffix.
      before = j;
      j = before + 1;
      k = period = 1;
    }
  }
  return {before, period};
}

}  // namespace

template <typename Char>
BasicSearcher<Char>::BasicSearcher(View needle, SearchFrom from) : needle_(needle), from_(from) {
  const auto m = static_cast<ptrdiff_t>(needle.size());
  auto prepare = [&](const auto& x) {
    const auto [before1, period1] = maximal_suffix(x, m, false);
    const auto [before2, period2] = maximal_suffix(x, m, true);
    ell_ = std::max(before1, before2);
    period_ = before1 > before2 ? period1 : period2;
    // Periodic when u recurs one period on. (The period of v is at most its
    // length, so u shifted by it stays inside the needle.)
    periodic_ = true;
    for (ptrdiff_t i = 0; i <= ell_ && periodic_; ++i) periodic_ = x[i] == x[i + period_];
    if (!periodic_) period_ = std::max(ell_ + 1, m - ell_ - 1) + 1;
    std::fill(std::begin(skip_), std::end(skip_), static_cast<uint8_t>(std::min<ptrdiff_t>(m, 255)));
    for (ptrdiff_t i = 0; i < m; ++i) skip_[skip_index(x[i])] = static_cast<uint8_t>(std::min<ptrdiff_t>(m - 1 - i, 255));
  };
  if (from == SearchFrom::kStart) {
    prepare(SearchUnits<Char, false>{needle.data(), m});
  } else {
    prepare(SearchUnits<Char, true>{needle.data(), m});
  }
}

template <typename Char>
template <bool kReversed>
size_t BasicSearcher<Char>::two_way(View text) const {
  const auto m = static_cast<ptrdiff_t>(needle_.size());
  const auto n = static_cast<ptrdiff_t>(text.size());
  const SearchUnits<Char, kReversed> x{needle_.data(), m};
  const SearchUnits<Char, kReversed> t{text.data(), n};
  ptrdiff_t j = 0;         // the window is t[j, j + m)
  ptrdiff_t memory = -1;   // x[0, memory] is known to match the window
  while (j <= n - m) {
    if (memory < 0) {
      // Horspool's rule on the window's last unit: the positions skipped
      // would put a different unit of the needle under it.
      const uint8_t skip = skip_[skip_index(t[j + m - 1])];
      if (skip != 0) {
        j += skip;
        continue;
      }
    }
    // v left to right; a mismatch at i rules out every window starting
    // before the unit at i.
    ptrdiff_t i = std::max(ell_, memory) + 1;
    while (i < m && x[i] == t[i + j]) ++i;
    if (i < m) {
      j += i - ell_;
      memory = -1;
      continue;
    }
    // u right to left, down to what is known.
    const ptrdiff_t known = periodic_ ? memory : -1;
    ptrdiff_t k = ell_;
    while (k > known && x[k] == t[k + j]) --k;
    if (k <= known) return static_cast<size_t>(kReversed ? n - j - m : j);
    j += period_;
    // The next window starts with the needle's first m - period units,
    // already compared.
    if (periodic_) memory = m - period_ - 1;
  }
  return View::npos;
}

template <typename Char>
size_t BasicSearcher<Char>::find(View text) const {
  const size_t m = needle_.size();
  if (m == 0) return from_ == SearchFrom::kStart ? 0 : text.size();
  if (m > text.size()) return View::npos;
  if (m == 1) {
    const Char c = needle_[0];
    if constexpr (std::is_same_v<Char, char>) {
      const void* at = from_ == SearchFrom::kStart ? std::memchr(text.data(), c, text.size())
                                                   : ::memrchr(text.data(), c, text.size());
      return at == nullptr ? View::npos : static_cast<size_t>(static_cast<const char*>(at) - text.data());
    } else {
      return from_ == SearchFrom::kStart ? text.find(c) : text.rfind(c);
    }
  }
  return from_ == SearchFrom::kStart ? two_way<false>(text) : two_way<true>(text);
}

size_t partial_suffix(std::string_view text, std::string_view needle) {
  const size_t t = std::min(text.size(), needle.size());
  if (t == 0) return std::string_view::npos;
  const std::string_view pattern = needle.substr(0, t);
  // border[i]: the longest proper prefix of pattern[0..i] that is also its
  // suffix.
  std::vector<size_t> border(t, 0);
  for (size_t i = 1, k = 0; i < t; ++i) {
    while (k > 0 && pattern[i] != pattern[k]) k = border[k - 1];
    if (pattern[i] == pattern[k]) ++k;
    border[i] = k;
  }
  // q: the longest prefix of pattern that ends where the pass stands.
  size_t q = 0;
  for (const char c : text.substr(text.size() - t)) {
    while (q > 0 && (q == t || pattern[q] != c)) q = border[q - 1];
    if (pattern[q] == c) ++q;
  }
  return q == 0 ? std::string_view::npos : text.size() - q;
}

template class BasicSearcher<char>;
template class BasicSearcher<char32_t>;

size_t find(std::string_view text, std::string_view needle) {
  if (needle.size() > text.size()) return std::string_view::npos;
  return Searcher(needle, SearchFrom::kStart).find(text);
}

size_t rfind(std::string_view text, std::string_view needle) {
  if (needle.size() > text.size()) return std::string_view::npos;
  return Searcher(needle, SearchFrom::kEnd).find(text);
}

}  // namespace tavllm::text
