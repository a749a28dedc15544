#include "core/text_search.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace tavllm::text {
namespace {

// Every text over {a, b} up to `max_length` units long: the small alphabet
// makes periodic needles and near misses everywhere, the two-way algorithm's
// hard cases.
std::vector<std::string> all_words(size_t max_length) {
  std::vector<std::string> out{""};
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i].size() < max_length) {
      out.push_back(out[i] + 'a');
      out.push_back(out[i] + 'b');
    }
  }
  return out;
}

TEST(TextSearch, AgreesWithNaiveSearchOnEverySmallText) {
  const std::vector<std::string> texts = all_words(11);
  const std::vector<std::string> needles = all_words(7);
  for (const std::string& needle : needles) {
    const Searcher first(needle, SearchFrom::kStart);
    const Searcher last(needle, SearchFrom::kEnd);
    for (const std::string& text : texts) {
      ASSERT_EQ(first.find(text), text.find(needle)) << "'" << needle << "' in '" << text << "'";
      ASSERT_EQ(last.find(text), text.rfind(needle)) << "'" << needle << "' in '" << text << "'";
    }
  }
}

// The longest suffix of a text that is a start of the needle, by its
// definition: every length from the longest down.
size_t naive_partial_suffix(const std::string& text, const std::string& needle) {
  for (size_t n = std::min(text.size(), needle.size()); n > 0; --n) {
    if (text.compare(text.size() - n, n, needle, 0, n) == 0) return text.size() - n;
  }
  return std::string::npos;
}

TEST(TextSearch, PartialSuffixAgreesWithItsDefinition) {
  const std::vector<std::string> texts = all_words(10);
  const std::vector<std::string> needles = all_words(7);
  for (const std::string& needle : needles) {
    for (const std::string& text : texts) {
      ASSERT_EQ(partial_suffix(text, needle), naive_partial_suffix(text, needle))
          << "'" << needle << "' after '" << text << "'";
    }
  }
  // A stop text of a's ending in a b held against a run of a's: the whole run
  // may still become it.
  const std::string run(100000, 'a');
  EXPECT_EQ(partial_suffix(run, std::string(200000, 'a') + "b"), 0u);
  EXPECT_EQ(partial_suffix(run + "b", "ab"), run.size() - 1);
  EXPECT_EQ(partial_suffix(run + "c", "ab"), std::string::npos);
}

TEST(TextSearch, AgreesWithNaiveSearchOnRandomTexts) {
  std::mt19937 rng(47);
  // Needles built from a repeated piece with an odd unit somewhere, in
  // texts of that piece: long periodic stretches and late mismatches.
  for (int round = 0; round < 3000; ++round) {
    const char* alphabets[] = {"ab", "abc", "a\xff", "abcdefghij"};
    const std::string alphabet = alphabets[round % 4];
    auto word = [&](size_t length) {
      std::string w;
      for (size_t i = 0; i < length; ++i) w += alphabet[rng() % alphabet.size()];
      return w;
    };
    const std::string piece = word(1 + rng() % 5);
    const size_t text_length = 20 + rng() % 600;
    std::string text;
    while (text.size() < text_length) text += rng() % 8 == 0 ? word(1) : piece;
    std::string needle;
    const size_t needle_length = 1 + rng() % (rng() % 2 ? 8 : 300);
    while (needle.size() < needle_length) needle += piece;
    needle.resize(needle_length);
    if (rng() % 2) needle[rng() % needle.size()] = alphabet[rng() % alphabet.size()];
    if (rng() % 4 == 0 && needle.size() < text.size()) needle = text.substr(rng() % (text.size() - needle.size()), needle.size());
    SCOPED_TRACE("'" + needle + "' in '" + text + "'");
    ASSERT_EQ(Searcher(needle, SearchFrom::kStart).find(text), text.find(needle));
    ASSERT_EQ(Searcher(needle, SearchFrom::kEnd).find(text), text.rfind(needle));
    ASSERT_EQ(find(text, needle), text.find(needle));
    ASSERT_EQ(rfind(text, needle), text.rfind(needle));
  }
}

// Code points whose low bytes agree share a slot of the skip table.
TEST(TextSearch, CodePointsSharingALowByte) {
  const std::u32string text = U"a\u0161a\u0161\u0261a\u0161\u0161a\u0161a";
  for (const std::u32string needle : {U"\u0161a", U"a\u0161a", U"\u0161\u0161", U"\u0261a\u0161", U"aa", U"\u0161",
                                      U"\U00010061a", U""}) {
    EXPECT_EQ(Searcher32(needle, SearchFrom::kStart).find(text), text.find(needle));
    EXPECT_EQ(Searcher32(needle, SearchFrom::kEnd).find(text), text.rfind(needle));
  }
}

// The worst cases of naive and Horspool searches, at a size where they would
// take minutes: these finish at once (a linear search reads each unit a few
// times).
TEST(TextSearch, AdversarialNeedlesFindTheirAnswers) {
  const size_t n = 4'000'000;
  const std::string as(n, 'a');
  const std::string late_b = std::string(n / 2, 'a') + 'b';
  const std::string early_b = 'b' + std::string(n / 2, 'a');
  EXPECT_EQ(find(as, late_b), std::string::npos);
  EXPECT_EQ(rfind(as, early_b), std::string::npos);
  EXPECT_EQ(find(as + 'b', late_b), n / 2);
  EXPECT_EQ(rfind('b' + as, early_b), 0u);
  EXPECT_EQ(rfind(as, std::string(n / 2, 'a')), n / 2);
  const std::string abab = [] {
    std::string s;
    while (s.size() < 2'000'000) s += "ab";
    return s;
  }();
  EXPECT_EQ(find(abab, abab.substr(0, 1'000'001) + "a"), std::string::npos);
  EXPECT_EQ(rfind(abab, "a" + abab.substr(0, 1'000'000)), std::string::npos);
}

}  // namespace
}  // namespace tavllm::text
