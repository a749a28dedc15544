#include "core/regex.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "core/errors.h"
#include "core/files.h"
#include "core/json.h"
#include "core/random.h"
#include "core/text.h"

namespace tavllm::re {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

std::string utf8(char32_t cp) {
  std::string s;
  text::append_utf8(s, cp);
  return s;
}

// --- the dialect ------------------------------------------------------------

TEST(RegexSpace, BackslashSIsTheSystemWhiteSpaceClass) {
  const Regex s(R"(\s)"), not_s(R"(\S)"), in_class(R"([\s])"), not_in_class(R"([\S])");
  const Regex with_items(R"([x\s])"), negated(R"([^\sx])");
  const char32_t spaces[] = {U' ', U'\t', U'\n', 0x0B, 0x1C, 0x1F, 0x85, 0xA0, 0x2028, 0x3000};
  const char32_t others[] = {U'a', 0x1B, 0x200B, 0xFEFF, 0x180E};
  for (char32_t cp : spaces) {
    SCOPED_TRACE(static_cast<uint32_t>(cp));
    const std::string c = utf8(cp);
    EXPECT_TRUE(s.fullmatch(c));
    EXPECT_TRUE(in_class.fullmatch(c));
    EXPECT_TRUE(with_items.fullmatch(c));
    EXPECT_FALSE(not_s.fullmatch(c));
    EXPECT_FALSE(not_in_class.fullmatch(c));
    EXPECT_FALSE(negated.fullmatch(c));
  }
  for (char32_t cp : others) {
    SCOPED_TRACE(static_cast<uint32_t>(cp));
    const std::string c = utf8(cp);
    EXPECT_FALSE(s.fullmatch(c));
    EXPECT_FALSE(in_class.fullmatch(c));
    EXPECT_TRUE(not_s.fullmatch(c));
    EXPECT_TRUE(not_in_class.fullmatch(c));
    EXPECT_TRUE(negated.fullmatch(c));
  }
}

TEST(RegexSpace, SameClassAsTheTextRules) {
  const Regex s(R"(\s)");
  for (char32_t cp = 0; cp < 0x3100; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    ASSERT_EQ(s.fullmatch(utf8(cp)).has_value(), text::is_space(cp)) << static_cast<uint32_t>(cp);
  }
}

TEST(RegexSpace, NonSpaceInsideALargerClass) {
  struct Case {
    std::string_view pattern;
    std::string_view subject;
    std::vector<std::string> found;
  };
  const std::vector<Case> cases = {
      // "[^\S\n]" is the idiom for "white space except line feed".
      {.pattern = R"([^\S\n]+)", .subject = "a \x1f\n\t b", .found = {" \x1f", "\t "}},
      {.pattern = R"([\S\n]+)", .subject = "ab\ncd \x1f e", .found = {"ab\ncd", "e"}},
      {.pattern = R"([]\S]+)", .subject = "] x\u0085y", .found = {"]", "x", "y"}},
      {.pattern = R"([\s\S]+)", .subject = "a \n\x1f b", .found = {"a \n\x1f b"}},
      {.pattern = R"([^\s\S]+)", .subject = "a \n", .found = {}},
      {.pattern = R"((?:[a-c\S]x)+)", .subject = "axbx x", .found = {"axbx"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_THAT(Regex(c.pattern).findall(c.subject), ElementsAreArray(c.found));
  }
}

TEST(RegexAnchors, DollarAllowsAFinalLineFeedButEndOfTextDoesNot) {
  struct Case {
    std::string_view pattern;
    uint32_t flags;
    std::string_view subject;
    bool found;
  };
  const Case cases[] = {
      {.pattern = "abc$", .flags = kNone, .subject = "abc\n", .found = true},
      {.pattern = "abc$", .flags = kNone, .subject = "abc\n\n", .found = false},
      {.pattern = R"(abc\Z)", .flags = kNone, .subject = "abc\n", .found = false},
      {.pattern = R"(abc\z)", .flags = kNone, .subject = "abc\n", .found = false},
      {.pattern = R"(abc\Z)", .flags = kNone, .subject = "abc", .found = true},
      {.pattern = "^b$", .flags = kNone, .subject = "a\nb\nc", .found = false},
      {.pattern = "^b$", .flags = kMultiline, .subject = "a\nb\nc", .found = true},
      // A line start follows every LF, the final one at the very end included.
      {.pattern = "^$", .flags = kMultiline, .subject = "a\n", .found = true},
      {.pattern = "^$", .flags = kNone, .subject = "a\n", .found = false},
      // LF is the only newline: CR and U+2028 do not end a line.
      {.pattern = "^b$", .flags = kMultiline, .subject = "a\rb\rc", .found = false},
      {.pattern = "^b$", .flags = kMultiline, .subject = "a\u2028b", .found = false},
      {.pattern = "a.b", .flags = kNone, .subject = "a\rb", .found = true},
      {.pattern = "a.b", .flags = kNone, .subject = "a\nb", .found = false},
      {.pattern = "a.b", .flags = kDotAll, .subject = "a\nb", .found = true},
      {.pattern = "(?s)a.b", .flags = kNone, .subject = "a\nb", .found = true},
      {.pattern = "ÄB", .flags = kIgnoreCase, .subject = "äb", .found = true},
      {.pattern = "(?i)straße", .flags = kNone, .subject = "STRAẞE", .found = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " on " + std::string(c.subject));
    EXPECT_EQ(Regex(c.pattern, c.flags).search(c.subject).has_value(), c.found);
  }
}

TEST(RegexUnicode, DigitsWordsAndBoundariesOfAnyScript) {
  EXPECT_THAT(Regex(R"(\d+)").findall("x ٣٤٥ y 12 ９"), ElementsAre("٣٤٥", "12", "９"));
  EXPECT_THAT(Regex(R"(\b\w+\b)").findall("café naïve, Øre_1"), ElementsAre("café", "naïve", "Øre_1"));
  // No boundary inside a word of non-ASCII letters.
  EXPECT_FALSE(Regex(R"(caf\b)").search("café"));
  EXPECT_TRUE(Regex(R"(\bé)").search("x é"));
}

TEST(RegexDialect, ScriptingLanguageExtras) {
  EXPECT_TRUE(Regex(R"(\u00e9\U0001F600)").fullmatch("é😀"));
  EXPECT_TRUE(Regex(R"([\u00e0-\u00ff]+)").fullmatch("éü"));
  EXPECT_THAT(Regex("a{,2}").findall("aaa"), ElementsAre("aa", "a", ""));
  EXPECT_TRUE(Regex("x{,}").fullmatch("xxx"));
  EXPECT_TRUE(Regex("x{,a}").fullmatch("x{,a}"));  // not a quantifier
  // "[" inside a class is a plain character, not a POSIX class.
  EXPECT_THAT(Regex("[[:a]+").findall("a:[b"), ElementsAre("a:["));
  // Verbose mode: comments may hold anything.
  const Regex verbose(
      "(?P<word> \\w+ )  # a word [not a class\n"
      "\\s* = \\s*       # then =\n"
      "(?P<value>\\d+)",
      kVerbose);
  const auto m = verbose.search("x  =  42");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->group("word"), "x");
  EXPECT_EQ(m->group("value"), "42");
  EXPECT_TRUE(Regex("a(?#comment [ with bracket)b").fullmatch("ab"));
  EXPECT_TRUE(Regex("(?ix) a  # [ bracket\n b").fullmatch("AB"));
}

TEST(RegexDialect, EscapeQuotesEverySpecialCharacter) {
  const std::string literal = "a.b*c+d?(e)[f]{g}|h^i$j\\k&~# \t\n\r\v\f-zé";
  EXPECT_TRUE(Regex(escape(literal)).fullmatch(literal));
  EXPECT_TRUE(Regex(escape(literal), kVerbose).fullmatch(literal));
  EXPECT_EQ(escape("a.b"), "a\\.b");
}

// --- matches and groups -------------------------------------------------------

TEST(RegexMatch, GroupsByIndexAndName) {
  const Regex re(R"((?P<key>\w+)=(?P<val>\d+)?(?:;(?P=key))?)");
  EXPECT_EQ(re.group_count(), 2u);
  const auto m = re.search("-- name= k=1;k");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->group(), "name=");
  EXPECT_EQ(m->start(), 3u);
  EXPECT_EQ(m->group("key"), "name");
  EXPECT_EQ(m->group_opt("val"), std::nullopt);
  EXPECT_EQ(m->group(2), "");
  EXPECT_EQ(m->start(2), std::string_view::npos);
  EXPECT_THROW(m->group(3), IndexError);
  EXPECT_THROW(m->group("nope"), IndexError);

  EXPECT_FALSE(re.search("k=1;k", 1));  // a search from an offset
  EXPECT_EQ(re.search("x k=1;k")->group(), "k=1;k");  // back-reference to a named group
}

TEST(RegexMatch, AnchoredAndFullMatches) {
  const Regex re("a|ab");
  EXPECT_FALSE(re.match("xab"));
  EXPECT_EQ(re.match("xab", 1)->group(), "a");
  EXPECT_EQ(re.fullmatch("ab")->group(), "ab");  // backtracks into the longer branch
  EXPECT_FALSE(re.fullmatch("abc"));
  EXPECT_FALSE(Regex("^b").search("ab", 1));  // "^" is the start of the text, not of the search
  EXPECT_TRUE(Regex("(?<=a)b").search("ab", 1));  // look-behind sees before the offset
}

// --- iteration and replacement ---------------------------------------------------

TEST(RegexIterate, EmptyMatchesFollowTheScriptingLanguageRule) {
  struct Case {
    std::string_view pattern, subject;
    std::vector<std::string> findall;
    std::string sub;  // every match replaced by "-"
    std::vector<std::string> split;
  };
  const std::vector<Case> cases = {
      {.pattern = "a*", .subject = "baa", .findall = {"", "aa", ""}, .sub = "-b--", .split = {"", "b", "", ""}},
      {.pattern = "x*", .subject = "abxd", .findall = {"", "", "x", "", ""}, .sub = "-a-b--d-",
       .split = {"", "a", "b", "", "d", ""}},
      {.pattern = "a*|b", .subject = "b", .findall = {"", "b", ""}, .sub = "---", .split = {"", "", "", ""}},
      {.pattern = R"(\b)", .subject = "a b", .findall = {"", "", "", ""}, .sub = "-a- -b-",
       .split = {"", "a", " ", "b", ""}},
      {.pattern = "", .subject = "é😀", .findall = {"", "", ""}, .sub = "-é-😀-", .split = {"", "é", "😀", ""}},
      {.pattern = "(?=b)", .subject = "abab", .findall = {"", ""}, .sub = "a-ba-b", .split = {"a", "ba", "b"}},
      {.pattern = R"(\w*)", .subject = "ä b", .findall = {"ä", "", "b", ""}, .sub = "-- --",
       .split = {"", "", " ", "", ""}},
      {.pattern = "(a)|b", .subject = "ab", .findall = {"a", ""}, .sub = "--", .split = {"", "", ""}},
      {.pattern = "z", .subject = "", .findall = {}, .sub = "", .split = {""}},
      {.pattern = "(?m)^", .subject = "a\nb\n", .findall = {"", "", ""}, .sub = "-a\n-b\n-",
       .split = {"", "a\n", "b\n", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " on " + std::string(c.subject));
    const Regex re(c.pattern);
    EXPECT_THAT(re.findall(c.subject), ElementsAreArray(c.findall));
    EXPECT_EQ(re.sub(c.subject, "-"), c.sub);
    EXPECT_THAT(re.split(c.subject), ElementsAreArray(c.split));
    EXPECT_EQ(re.finditer(c.subject).size(), c.findall.size());
  }
}

TEST(RegexSub, ReplacementTemplates) {
  struct Case {
    std::string_view pattern, subject, replacement;
    std::string out;
    size_t count = 0;
  };
  const Case cases[] = {
      {.pattern = R"((\w+)@(\w+))", .subject = "joe@site x", .replacement = R"(\2 at \1\n\g<0>\t\\)",
       .out = "site at joe\njoe@site\t\\ x"},
      {.pattern = R"((?P<k>\w+)=(?P<v>\w*)(x)?)", .subject = "a=1 b= c=3x",
       .replacement = R"(\g<v>:\g<k>[\3]\g<1>)", .out = "1:a[]a :b[]b 3x:c[]c"},
      {.pattern = "(a)", .subject = "a", .replacement = R"(\101\0\012\.)", .out = std::string("A\0\n\\.", 5)},
      {.pattern = R"((a)(b)?)", .subject = "a ab", .replacement = R"(<\2>)", .out = "<> <b>"},
      {.pattern = "a", .subject = "aaaa", .replacement = "-", .out = "--aa", .count = 2},
      {.pattern = "(1)(2)(3)(4)(5)(6)(7)(8)(9)(0)(x)", .subject = "1234567890x", .replacement = R"(\11\10\1)",
       .out = "x01"},
      {.pattern = "é", .subject = "éxé", .replacement = "$1&", .out = "$1&x$1&"},  // no other syntax
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.replacement);
    EXPECT_EQ(Regex(c.pattern).sub(c.subject, c.replacement, c.count), c.out);
  }
}

TEST(RegexSub, BadTemplatesAreErrors) {
  const Regex re("(?P<a>x)");
  EXPECT_THROW(re.sub("x", R"(\2)"), RegexError);
  EXPECT_THROW(re.sub("x", R"(\g<2>)"), RegexError);
  EXPECT_THROW(re.sub("x", R"(\g<1)"), RegexError);
  EXPECT_THROW(re.sub("x", R"(\q)"), RegexError);
  EXPECT_THROW(re.sub("x", "\\"), RegexError);
  EXPECT_THROW(re.sub("x", R"(\g<b>)"), IndexError);
  EXPECT_THROW(re.sub("x", R"(\777)"), RegexError);
  // The template is checked even when nothing matches.
  EXPECT_THROW(re.sub("y", R"(\2)"), RegexError);
}

TEST(RegexSub, Callback) {
  const Regex re(R"(\d+)");
  const auto twice = [](const Match& m) { return std::to_string(2 * std::stoi(std::string(m.group()))); };
  EXPECT_EQ(re.sub("a1 b22 c3", twice), "a2 b44 c6");
  EXPECT_EQ(re.sub("a1 b22 c3", twice, 1), "a2 b22 c3");
}

// --- failures -----------------------------------------------------------------

TEST(RegexErrors, BadPatternReportsWhereTheUserWroteIt) {
  try {
    Regex(R"([\s]\s+*)");
    FAIL() << "no error";
  } catch (const RegexError& e) {
    EXPECT_THAT(e.what(), HasSubstr("position 7"));
  }
  // After a leading repeat, where a work callout goes.
  for (const auto& [pattern, position] : {std::pair{R"(\w+[b)", "position 5"}, {R"(\w+x(?<n)", "position 8"},
                                          {R"(\s+(?:a|\8))", "position 8"}, {"a{2}{3}", "position 6"},
                                          {"(?:a|b){2}*", "position 10"}}) {
    SCOPED_TRACE(pattern);
    try {
      Regex{pattern};
      FAIL() << "no error";
    } catch (const RegexError& e) {
      EXPECT_THAT(e.what(), HasSubstr(position));
    }
  }
  EXPECT_THROW(Regex("[a"), RegexError);
  EXPECT_THROW(Regex("a\\C"), RegexError);  // \C could split a character
  EXPECT_THROW(Regex("\xFF"), RegexError);  // pattern must be UTF-8
}

TEST(RegexErrors, InvalidSubjectIsAValueError) {
  const Regex re("a");
  EXPECT_THROW(re.search("a\xFF"), ValueError);
  EXPECT_THROW(re.findall("\xC0\xAF"), ValueError);
  EXPECT_THROW(re.sub("a\x80", "b"), ValueError);
  EXPECT_THROW(re.search("é", 1), ValueError);  // offset inside a character
}

TEST(RegexErrors, CatastrophicBacktrackingIsAnErrorNotNoMatch) {
  const Regex re("(a+)+$");
  const std::string subject = std::string(28, 'a') + "!";
  EXPECT_THROW(re.search(subject), RegexError);  // JIT when available
  EXPECT_THROW(re.match(subject), RegexError);   // anchored: the interpreter
  EXPECT_THROW(re.sub(subject, "x"), RegexError);
  EXPECT_FALSE(re.search("aaa!"));  // a small subject still just fails to match
}

// Recursing patterns that run for many seconds on a JIT end at once with an
// error, and still match what they can.
TEST(RegexErrors, RecursionBombsEndWithAnError) {
  struct Case {
    const char* pattern;
    const char* subject;
  };
  const Case bombs[] = {
      {.pattern = "(||||||||||||||||||(?1))(?!)", .subject = "x"},
      {.pattern = "(?:||||||||||||||||||(?R))(?!)", .subject = ""},
      {.pattern = "(?<r>||||||||||||||||||\\g<r>)(?!)", .subject = "x"},
  };
  for (const auto& c : bombs) {
    SCOPED_TRACE(c.pattern);
    EXPECT_THROW(Regex(c.pattern).search(c.subject), RegexError);
  }
  // NOTEMPTY after an empty match: findall goes on without a runaway.
  EXPECT_EQ(Regex("||||||||||||||||||\\g<0>").findall("").size(), 1u);
  EXPECT_EQ(Regex("\\((?:[^()]|(?R))*\\)").search("f(a(b)c)")->group(0), "(a(b)c)");
}

// Searches that backtrack at length from every start position (minutes
// unguarded) stop with an error; the same patterns still work on short text.
TEST(RegexErrors, QuadraticSearchesStopWithAnError) {
  const std::string long_subject(100'000, 'a');
  for (const char* pattern : {"a(?=a*[bc])", "(?:a|x)+[bc]"}) {
    SCOPED_TRACE(pattern);
    const Regex re(pattern);
    EXPECT_THROW(re.search(long_subject), RegexError);
    EXPECT_TRUE(re.search("aaab"));
  }
}

// The work of every start position is counted, also where each one
// backtracks for milliseconds within PCRE2's per-position step limit (an
// hour in all unguarded), where the JIT alone runs a bounded repeat from each
// of a million positions, where a repeat scans to the end of the text from
// each position without backtracking, or where a long counted repeat fails
// partway from each position.
TEST(RegexErrors, SearchesOfAMegabyteRunOutOfWork) {
  const std::string as(1 << 20, 'a');
  std::string runs, tags, short_runs;
  while (runs.size() < (1 << 20)) runs.append(32, 'a').push_back('x');
  while (tags.size() < (1 << 20)) tags += "<a ";
  while (short_runs.size() < (1 << 20) - 60000) short_runs.append(59999, 'a').push_back('z');
  struct Case {
    const char* pattern;
    const std::string& subject;
  };
  const Case cases[] = {
      {.pattern = "(?:a|x){1,500}[bc]", .subject = as},
      {.pattern = "(?:a|aa)+\\d", .subject = runs},
      {.pattern = "a+(?:a|aa)+\\d", .subject = runs},
      {.pattern = "<a\\s[^>]*+[>y]", .subject = tags},
      {.pattern = "a{60000}y", .subject = short_runs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    try {
      Regex(c.pattern).search(c.subject);
      ADD_FAILURE() << "no error";
    } catch (const RegexError& e) {
      EXPECT_THAT(e.what(), HasSubstr("too costly for this text"));
    }
  }
  // The same patterns on a short text: an answer, not an error.
  EXPECT_FALSE(Regex("<a\\s[^>]*+[>y]").search("<a <a <a b"));
  EXPECT_TRUE(Regex("a{60000}y").search(std::string(60000, 'a') + "y"));
}

// A pattern that opens with a repeated character keeps the JIT's skipping of
// start positions the repeat has already covered: a linear search, not a
// quadratic one that would run out of work.
TEST(RegexErrors, LeadingRepeatsStayLinear) {
  const std::string as = std::string(1 << 20, 'a'), spaces = std::string(1 << 20, ' ') + "x";
  EXPECT_FALSE(Regex("\\w+[bc]").search(as));
  EXPECT_FALSE(Regex("(?:\\w+)[bc]").search(as));
  EXPECT_FALSE(Regex("\\b[a-z]*+\\d").search(as));
  EXPECT_FALSE(Regex("\\s+$").search(spaces));
  EXPECT_FALSE(Regex("(?i)A+?[bc]").search(as));
}

// The matches of generated patterns, as python3's re finds them
// (scripts/gen_regex_cases.py): the dialect, and the work callouts placed
// after repeats, at the ends of branches, before long counted repeats or
// before every item, change no result.
TEST(RegexReference, MatchesAsTheScriptingLanguageFindsThem) {
  const Json data = parse_json(fs::read_file(std::string(TAVLLM_TEST_DATA_DIR) + "/core/regex_cases.json"));
  const Json& subjects = data["subjects"];
  ASSERT_GT(data["cases"].size(), 500u);
  for (const Json& c : data["cases"]) {
    const std::string pattern = c["pattern"].get<std::string>();
    SCOPED_TRACE(pattern);
    const Regex re(pattern);
    for (size_t i = 0; i < subjects.size(); ++i) {
      const std::string subject = subjects[i].get<std::string>();
      Json found = Json::array();
      for (const Match& m : re.finditer(subject)) {
        const bool g1 = m.group_count() >= 1 && m.group_opt(1).has_value();
        found.push_back(Json::array({m.start(), m.end(), g1 ? static_cast<int64_t>(m.start(1)) : -1,
                                     g1 ? static_cast<int64_t>(m.end(1)) : -1}));
      }
      EXPECT_EQ(found, c["matches"][i]) << "subject " << dump_json(subjects[i], {.ensure_ascii = true});
    }
  }
}

// The work callouts go after repeats, at branch ends and before long counted
// repeats; a pattern with "\Q\E", which the placement does not follow, gets a
// callout before every item instead. Both forms find the same matches.
TEST(RegexReference, WorkCalloutPlacementChangesNoMatch) {
  const char* const patterns[] = {
      R"((a)?(?(1)b|c))",    R"((?<n>a)?(?(<n>)b|c)+)", R"(a{64})",        R"((?:ab|a){2,70})", R"(a{64,}b)",
      R"(é{3}|é{64})",       R"((?i)b(?:a|c)*|ß+)",     R"(a|b|(c|d)*)",   R"([)(|]+a{2})",     R"(\x{61}{65})",
      R"(\p{L}{64}?c)",      R"((?:a(?i)b|c)+)",        R"((?>a+|b)c)",    R"((?:)+a)",         R"(a{,70}b)",
      R"((a|(b|c){1,3})+?)", R"(x{2,3}+a*?)",           R"((?s:.)+?c)",    R"(\w+(?:-\w+)*)",   R"((?:a{2}){1,40}c)",
  };
  SeededRandom random(11);
  const std::string alphabet[] = {"a", "b", "c", "d", "-", "é", "A", "B", "ß", " ", "(", "|"};
  for (const char* pattern : patterns) {
    SCOPED_TRACE(pattern);
    const Regex placed(pattern), everywhere(std::string(R"(\Q\E)") + pattern);
    for (int i = 0; i < 300; ++i) {
      std::string subject;
      const uint32_t n = random.below(i < 250 ? 12 : 200);
      for (uint32_t k = 0; k < n; ++k) subject += alphabet[random.below(std::size(alphabet))];
      if (i >= 270) {  // long runs for the counted repeats
        const std::string& piece = alphabet[random.below(4)];
        for (uint32_t k = 60 + random.below(20); k > 0; --k) subject.insert(0, piece);
      }
      const std::vector<Match> a = placed.finditer(subject), b = everywhere.finditer(subject);
      ASSERT_EQ(a.size(), b.size()) << subject;
      for (size_t m = 0; m < a.size(); ++m) {
        EXPECT_EQ(a[m].start(), b[m].start()) << subject;
        EXPECT_EQ(a[m].end(), b[m].end()) << subject;
        EXPECT_EQ(a[m].group_opt(a[m].group_count() > 0 ? 1 : 0), b[m].group_opt(b[m].group_count() > 0 ? 1 : 0))
            << subject;
      }
    }
  }
}

TEST(RegexErrors, DeepMatchesOutgrowingTheJitStackStillSucceed) {
  // One backtracking point per character: beyond the JIT stack, the
  // interpreter finishes the match.
  const std::string subject = std::string(100000, 'a') + "b";
  const auto m = Regex("(?:a|x)*b").search(subject);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->end(), subject.size());
}

// --- sharing ---------------------------------------------------------------------

TEST(RegexShare, OneCompiledPatternUsedByManyThreads) {
  static const StaticRegex kPair(R"((\w+)=(\d+))");
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const std::string subject = "k" + std::to_string(t) + "=" + std::to_string(t * 7);
      for (int i = 0; i < 2000; ++i) {
        const auto m = kPair->search(subject);
        if (!m || m->group(2) != std::to_string(t * 7)) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(RegexShare, MovedRegexKeepsWorking) {
  Regex a("b+");
  Regex b = std::move(a);
  EXPECT_EQ(b.search("abbc")->group(), "bb");
  a = Regex("c");
  EXPECT_TRUE(a.search("abc"));
  EXPECT_EQ(b.pattern(), "b+");
}

}  // namespace
}  // namespace tavllm::re
