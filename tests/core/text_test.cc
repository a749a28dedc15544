/*
 * Checks the text helpers against tables of inputs and expected results: the white-space class and
 * the trimming and splitting built on it, full Unicode case mapping (including the piecewise
 * append_case_mapped and its growth callback), UTF-8 validation and its two decoding policies,
 * code-point lengths and cuts, and character classes. Ill-formed bytes come up again and again:
 * trimming, case mapping and length counting all keep such bytes as they are and count each one as
 * a single unit. Every table loop sets SCOPED_TRACE, so a failure names its input.
 */
#include "core/text.h"

#include <algorithm>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/errors.h"

namespace tavllm::text {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// --- white space, trimming, splitting ----------------------------------------

TEST(TextSpace, ClassIsWhiteSpacePlusInformationSeparators) {
  // One code point and whether is_space must accept it.
  struct Case {
    char32_t cp;
    bool space;
  };
  // 0x1B lies just below the separators 0x1C to 0x1F, so it and 0x1F mark both edges of that
  // range. U+200B, U+FEFF and U+180E must be rejected like the letter. 0x110000 is past the last
  // Unicode code point and must also come back false.
  const Case cases[] = {
      {.cp = U' ', .space = true},     {.cp = U'\t', .space = true},   {.cp = U'\v', .space = true},
      {.cp = 0x1C, .space = true},     {.cp = 0x1F, .space = true},    {.cp = 0x85, .space = true},
      {.cp = 0xA0, .space = true},     {.cp = 0x1680, .space = true},  {.cp = 0x2028, .space = true},
      {.cp = 0x2029, .space = true},   {.cp = 0x202F, .space = true},  {.cp = 0x3000, .space = true},
      {.cp = 0x1B, .space = false},    {.cp = 0x200B, .space = false}, {.cp = 0xFEFF, .space = false},
      {.cp = 0x180E, .space = false},  {.cp = U'a', .space = false},   {.cp = 0x110000, .space = false},
  };
  for (const Case& c : cases) {
    // The char32_t is cast so that the trace prints the code point as a number.
    SCOPED_TRACE(static_cast<uint32_t>(c.cp));
    EXPECT_EQ(is_space(c.cp), c.space);
  }
}

TEST(TextTrim, RemovesTheWhiteSpaceClassAtBothEnds) {
  struct Case {
    // The expected results of trim, trim_start and trim_end for the same input.
    std::string_view in, both, start, end;
  };
  // The separators 0x1C to 0x1F trim like spaces, as the class test requires. In the last case a
  // lone continuation byte and a truncated three-byte sequence count as non-space: they stop the
  // trim and are kept byte for byte.
  const Case cases[] = {
      {.in = "", .both = "", .start = "", .end = ""},
      {.in = " \t\n ", .both = "", .start = "", .end = ""},
      {.in = "\x1c\x1d a b \x1e\x1f", .both = "a b", .start = "a b \x1e\x1f", .end = "\x1c\x1d a b"},
      {.in = "\u3000\u0085x\u2028\u00a0", .both = "x", .start = "x\u2028\u00a0", .end = "\u3000\u0085x"},
      // U+200B is not white space; stray bytes are kept.
      {.in = "\u200bx\u200b", .both = "\u200bx\u200b", .start = "\u200bx\u200b", .end = "\u200bx\u200b"},
      {.in = " \x80 \xE2\x80 ", .both = "\x80 \xE2\x80", .start = "\x80 \xE2\x80 ", .end = " \x80 \xE2\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trim(c.in), c.both);
    EXPECT_EQ(trim_start(c.in), c.start);
    EXPECT_EQ(trim_end(c.in), c.end);
  }
}

TEST(TextSplitLines, BreaksAtTheSystemLineBreaks) {
  struct Case {
    std::string_view in;
    std::vector<std::string_view> lines;
  };
  // A final break ends the last line without adding an empty one, but a break after an empty line
  // adds it: "a\n\n" gives two lines. \r\n is one break while \r\r is two, which leaves an empty
  // line between them. \v, \f and 0x1C to 0x1E break lines here, but 0x1F does not.
  const std::vector<Case> cases = {
      {.in = "", .lines = {}},
      {.in = "a", .lines = {"a"}},
      {.in = "a\n", .lines = {"a"}},
      {.in = "a\n\n", .lines = {"a", ""}},
      {.in = "\n", .lines = {""}},
      {.in = "a\r\nb\rc\n", .lines = {"a", "b", "c"}},
      {.in = "a\r\rb", .lines = {"a", "", "b"}},
      {.in = "1\v2\f3\x1c" "4\x1d" "5\x1e" "6", .lines = {"1", "2", "3", "4", "5", "6"}},
      {.in = "a\u0085b\u2028c\u2029d", .lines = {"a", "b", "c", "d"}},
      // U+001F and U+200B are no line breaks.
      {.in = "a\x1f" "b\u200bc", .lines = {"a\x1f" "b\u200bc"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_THAT(split_lines(c.in), ElementsAreArray(c.lines));
  }
}

TEST(TextSplit, WhitespaceRunsAndSeparators) {
  // 0x1F, U+3000 and U+0085 separate words like spaces, while U+200B stays inside its word. Runs
  // are collapsed and no empty pieces are returned.
  EXPECT_THAT(split_whitespace("  a\x1f\u3000b\u200bc\u0085 "), ElementsAre("a", "b\u200bc"));
  EXPECT_THAT(split_whitespace(" \t "), IsEmpty());
  // A fixed separator keeps every empty field, including a trailing one. An empty input gives one
  // empty field, and an empty separator is a ValueError.
  EXPECT_THAT(split("a,,b,", ","), ElementsAre("a", "", "b", ""));
  EXPECT_THAT(split("", ","), ElementsAre(""));
  EXPECT_THROW(split("a", ""), ValueError);
  // Matches are replaced left to right without overlap: in "aaa" the first two a's become b and
  // the third is kept, giving "ba".
  EXPECT_EQ(replace_all("aaa", "aa", "b"), "ba");
  EXPECT_THROW(replace_all("a", "", "b"), ValueError);
  EXPECT_EQ(join({"a", "", "b"}, ", "), "a, , b");
  EXPECT_EQ(join({}, ", "), "");
}

// --- case mapping -----------------------------------------------------------

TEST(TextCase, FullUnicodeMappingLikeThePythonStrMethods) {
  // Seven expected results for one input: lower, upper, title, capitalize, swapcase and casefold.
  struct Case {
    std::string_view in, lower, upper, title, capitalized, swapped, folded;
  };
  // Digits and the apostrophe end a word, so "3rd" titles as "3Rd" and "o'neil" as "O'Neil". ß has
  // no one-letter capital: upper and title expand it to "SS" or "Ss", lower keeps it, and casefold
  // gives "ss". For Σ, only a sigma after a cased letter and with no cased letter following lowers
  // to final ς, and the '.' between is skipped when looking. casefold always gives σ.
  const Case cases[] = {
      {.in = "hello wORLD", .lower = "hello world", .upper = "HELLO WORLD", .title = "Hello World",
       .capitalized = "Hello world", .swapped = "HELLO World", .folded = "hello world"},
      {.in = "o'neil 3rd", .lower = "o'neil 3rd", .upper = "O'NEIL 3RD", .title = "O'Neil 3Rd",
       .capitalized = "O'neil 3rd", .swapped = "O'NEIL 3RD", .folded = "o'neil 3rd"},
      {.in = "ßa straße", .lower = "ßa straße", .upper = "SSA STRASSE", .title = "Ssa Straße",
       .capitalized = "Ssa straße", .swapped = "SSA STRASSE", .folded = "ssa strasse"},
      // Final sigma at the end of a word, including behind a case-ignorable.
      {.in = "ΟΔΟΣ ΣΑ", .lower = "οδος σα", .upper = "ΟΔΟΣ ΣΑ", .title = "Οδος Σα", .capitalized = "Οδος σα",
       .swapped = "οδος σα", .folded = "οδοσ σα"},
      {.in = "ΑΣ.Σ", .lower = "ασ.ς", .upper = "ΑΣ.Σ", .title = "Ασ.Σ", .capitalized = "Ασ.ς", .swapped = "ασ.ς",
       .folded = "ασ.σ"},
      {.in = "İ", .lower = "i\u0307", .upper = "İ", .title = "İ", .capitalized = "İ", .swapped = "i\u0307",
       .folded = "i\u0307"},
      // Title case differs from upper case for digraphs and ligatures.
      {.in = "ǆemal x", .lower = "ǆemal x", .upper = "ǄEMAL X", .title = "ǅemal X", .capitalized = "ǅemal x",
       .swapped = "ǄEMAL X", .folded = "ǆemal x"},
      {.in = "ﬁsh", .lower = "ﬁsh", .upper = "FISH", .title = "Fish", .capitalized = "Fish", .swapped = "FISH",
       .folded = "fish"},
      {.in = "", .lower = "", .upper = "", .title = "", .capitalized = "", .swapped = "", .folded = ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(to_lower(c.in), c.lower);
    EXPECT_EQ(to_upper(c.in), c.upper);
    EXPECT_EQ(to_title(c.in), c.title);
    EXPECT_EQ(capitalize(c.in), c.capitalized);
    EXPECT_EQ(swapcase(c.in), c.swapped);
    EXPECT_EQ(casefold(c.in), c.folded);
  }
}

// A long text maps a piece at a time: each piece is shown to the growth
// check before it is added, pieces stay small, the result is the text's
// mapping whatever the piece boundaries cut (the unit's mapping repeats), and
// a check that throws leaves no more than it allowed.
TEST(TextCase, LongTextsMapInPiecesCheckedBeforeTheyAreAdded) {
  // The unit is 11 bytes, so 40000 copies make 440000 bytes. It has mappings that change length (ß
  // and U+0390 expand under upper and fold) and a Σ whose final form depends on the letters around
  // it. Piece cuts must therefore not change the result.
  const std::string unit = "a\u03a3 \u0390'\u01c5\u00df";
  std::string text;
  for (int i = 0; i < 40000; ++i) text += unit;
  // Each Casing paired with the whole-string function that its piecewise output must equal. Title
  // and capitalize are not checked this way.
  const std::pair<Casing, std::string (*)(std::string_view)> mappings[] = {
      {Casing::kLower, to_lower}, {Casing::kUpper, to_upper}, {Casing::kFold, casefold}, {Casing::kSwap, swapcase}};
  for (const auto& [how, whole] : mappings) {
    SCOPED_TRACE(static_cast<int>(how));
    std::string out;
    size_t checked = 0, largest = 0;
    // The callback gets each piece's byte count before the piece is appended. So out.size() must
    // still equal the total checked so far, and largest records the biggest piece.
    append_case_mapped(out, text, how, [&](size_t n) {
      EXPECT_EQ(out.size(), checked);
      checked += n;
      largest = std::max(largest, n);
    });
    EXPECT_EQ(checked, out.size());
    // No piece may be larger than 512 KiB (512 << 10 bytes).
    EXPECT_LE(largest, size_t{512} << 10);
    std::string expected;
    const std::string mapped_unit = whole(unit);
    for (int i = 0; i < 40000; ++i) expected += mapped_unit;
    // With EXPECT_EQ a mismatch would print both strings of hundreds of kilobytes; this form only
    // reports false.
    EXPECT_TRUE(out == expected);

    std::string limited;
    // Every mapping of this text is at least 440000 bytes, so the 300000-byte budget always runs
    // out. The callback throws before it subtracts a piece that would overshoot.
    size_t allowed = 300000;
    EXPECT_THROW(append_case_mapped(limited, text, how,
                                    [&](size_t n) {
                                      if (n > allowed) throw ValueError("too long");
                                      allowed -= n;
                                    }),
                 ValueError);
    // Each piece passed the check before it was added, so what was appended stays within the
    // 300000 bytes allowed.
    EXPECT_LE(limited.size(), 300000u);
  }
}

TEST(TextCase, IllFormedBytesPassThroughUnchanged) {
  // The lone \xC3 is followed by another lead byte rather than a continuation byte, so it is kept
  // as it is, while the following Ä still lowers.
  EXPECT_EQ(to_lower("A\xFF\xC3Ä"), "a\xFF\xC3ä");
  EXPECT_EQ(to_upper("a\x80ä"), "A\x80Ä");
  // The stray byte separates words, so b starts a new word and is capitalised.
  EXPECT_EQ(to_title("a\xFF" "b"), "A\xFF" "B");
}

// --- UTF-8 validation and decoding --------------------------------------------

TEST(TextUtf8, DecodingReplacesEachMaximalIllFormedSubpart) {
  // An input, whether it is valid UTF-8, and its decoding under the replace and ignore policies.
  struct Case {
    std::string_view in;
    bool valid;
    std::string_view replaced, ignored;
  };
  // Each maximal ill-formed subpart becomes one U+FFFD, and ignore drops it. A truncated four-byte
  // sequence is one subpart. C0 can never begin a sequence, so C0 AF gives two. E0 80 and ED A0
  // fail at their second byte (overlong form and surrogate range), so all three bytes are replaced
  // one by one. The same happens to all four bytes of F4 90 80 80, which would lie above U+10FFFF.
  const Case cases[] = {
      {.in = "", .valid = true, .replaced = "", .ignored = ""},
      {.in = "a€😀", .valid = true, .replaced = "a€😀", .ignored = "a€😀"},
      {.in = "\xF0\x9F\x98", .valid = false, .replaced = "\uFFFD", .ignored = ""},  // truncated
      {.in = "\xC0\xAF", .valid = false, .replaced = "\uFFFD\uFFFD", .ignored = ""},  // overlong
      {.in = "\xE0\x80\xAF", .valid = false, .replaced = "\uFFFD\uFFFD\uFFFD", .ignored = ""},
      {.in = "\xED\xA0\x80", .valid = false, .replaced = "\uFFFD\uFFFD\uFFFD", .ignored = ""},  // surrogate
      {.in = "\xF4\x90\x80\x80", .valid = false, .replaced = "\uFFFD\uFFFD\uFFFD\uFFFD", .ignored = ""},
      {.in = "a\x80" "b", .valid = false, .replaced = "a\uFFFD" "b", .ignored = "ab"},
      {.in = "\xE2\x82" "x\xFF", .valid = false, .replaced = "\uFFFDx\uFFFD", .ignored = "x"},
      {.in = "\xF0\x9F\x98\x80" "x\xFF", .valid = false, .replaced = "😀x\uFFFD", .ignored = "😀x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(is_valid_utf8(c.in), c.valid);
    EXPECT_EQ(decode_utf8_replace(c.in), c.replaced);
    EXPECT_EQ(decode_utf8_ignore(c.in), c.ignored);
    // storage must outlive the view: for ill-formed input the view points into storage, which
    // holds the replaced text, and for valid input it points at the input itself.
    std::string storage;
    const std::string_view view = valid_utf8_view(c.in, storage);
    EXPECT_EQ(view, c.replaced);
    EXPECT_EQ(view.data() == std::string_view(c.in).data(), c.valid);  // valid text is not copied
  }
}

TEST(TextUtf8, CodePointRoundTrip) {
  const std::string s = "aé€😀";
  EXPECT_EQ(to_u32(s), U"aé€😀");
  // from_u32 is the inverse of to_u32 for well-formed text: 1 + 2 + 3 + 4 bytes back into the same
  // string.
  EXPECT_EQ(from_u32(U"aé€😀"), s);
  // Code points without a UTF-8 form become U+FFFD rather than bad bytes.
  EXPECT_EQ(from_u32(std::u32string{0xD800, 0x110000}), "\uFFFD\uFFFD");
}

// --- lengths and cuts ------------------------------------------------------------

TEST(TextLength, CountsCodePointsAndNeverSplitsOne) {
  const std::string_view s = "aé€😀b";  // bytes: 1 + 2 + 3 + 4 + 1
  // Five code points in 1 + 2 + 3 + 4 + 1 = 11 bytes.
  EXPECT_EQ(length(s), 5u);
  EXPECT_EQ(length(""), 0u);
  struct Case {
    size_t n;
    size_t offset;
    std::string_view prefix;
  };
  // byte_offset gives the byte where the nth code point starts, clamped to the length. n = 2 skips
  // a (1 byte) and é (2 bytes) to reach offset 3, and any n past the 5 code points gives 11.
  // prefix cuts at that same offset.
  const Case cases[] = {
      {.n = 0, .offset = 0, .prefix = ""},        {.n = 1, .offset = 1, .prefix = "a"},
      {.n = 2, .offset = 3, .prefix = "aé"},      {.n = 3, .offset = 6, .prefix = "aé€"},
      {.n = 4, .offset = 10, .prefix = "aé€😀"},  {.n = 5, .offset = 11, .prefix = s},
      {.n = 99, .offset = 11, .prefix = s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(byte_offset(s, c.n), c.offset);
    EXPECT_EQ(prefix(s, c.n), c.prefix);
  }
  // Start and count are in code points. A count past the end stops at the end, and a start past
  // the end (9 of 5) gives an empty result.
  EXPECT_EQ(substr(s, 1, 2), "é€");
  EXPECT_EQ(substr(s, 3), "😀b");
  EXPECT_EQ(substr(s, 4, 99), "b");
  EXPECT_EQ(substr(s, 9, 1), "");
  // Named in a message: whole up to n code points, else cut and marked.
  EXPECT_EQ(cut_marked(s, 5), s);
  EXPECT_EQ(cut_marked(s, 99), s);
  // Three code points take 6 bytes, so 11 − 6 = 5 bytes are reported as cut. With 0, all 11 bytes
  // are cut and the result begins with the marker's space.
  EXPECT_EQ(cut_marked(s, 3), "aé€ [... 5 more bytes cut]");
  EXPECT_EQ(cut_marked(s, 0), " [... 11 more bytes cut]");
}

TEST(TextLength, IllFormedBytesCountOneEach) {
  const std::string_view s = "a\xF0\x9F\x98" "b\x80";  // truncated 4-byte sequence
  // a, the three bytes of the truncated sequence, b and 0x80 make six units. So prefix(s, 2) ends
  // right after \xF0, and code point 4 is b.
  EXPECT_EQ(length(s), 6u);
  EXPECT_EQ(prefix(s, 2), "a\xF0");
  EXPECT_EQ(substr(s, 4, 1), "b");
}

// --- character classes -----------------------------------------------------------

TEST(TextClasses, DigitsLettersOfAnyScript) {
  // A code point and its expected classes; value is −1 where digit_value finds no decimal digit.
  struct Case {
    char32_t cp;
    bool digit, alpha, alnum;
    int value;
  };
  // Decimal digits of any script are digits and have a value. Superscript two and the Roman
  // numeral are alnum without being digit or alpha, and digit_value gives −1 for them. A combining
  // mark belongs to none of the three classes.
  const Case cases[] = {
      {.cp = U'7', .digit = true, .alpha = false, .alnum = true, .value = 7},
      {.cp = 0x0663, .digit = true, .alpha = false, .alnum = true, .value = 3},   // ARABIC-INDIC THREE
      {.cp = 0xFF19, .digit = true, .alpha = false, .alnum = true, .value = 9},   // FULLWIDTH NINE
      {.cp = 0x00B2, .digit = false, .alpha = false, .alnum = true, .value = -1}, // SUPERSCRIPT TWO
      {.cp = 0x2167, .digit = false, .alpha = false, .alnum = true, .value = -1}, // ROMAN NUMERAL EIGHT
      {.cp = U'é', .digit = false, .alpha = true, .alnum = true, .value = -1},
      {.cp = 0x4E00, .digit = false, .alpha = true, .alnum = true, .value = -1},
      {.cp = U'_', .digit = false, .alpha = false, .alnum = false, .value = -1},
      {.cp = 0x0301, .digit = false, .alpha = false, .alnum = false, .value = -1},  // combining acute
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<uint32_t>(c.cp));
    EXPECT_EQ(is_decimal_digit(c.cp), c.digit);
    EXPECT_EQ(is_alpha(c.cp), c.alpha);
    EXPECT_EQ(is_alnum(c.cp), c.alnum);
    EXPECT_EQ(digit_value(c.cp), c.value);
  }
}

}  // namespace
}  // namespace tavllm::text
