// Multiple-choice and OCR scoring rules.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "benchmark/scorer.h"
#include "benchmark/scorer_quiz_patterns.h"
#include "benchmark/scorer_quiz_scan.h"
#include "core/json.h"
#include "core/random.h"
#include "core/regex.h"

namespace tavllm::benchmark {
namespace {

// Shorthand for the static extractor, which returns one upper-case letter or nullopt.
std::optional<std::string> letter(std::string_view reply) {
  return BenchmarkScorer::_extract_quiz_answer(reply);
}

// Fixing the byte length of each pattern constant makes any edit to a pattern fail here.
TEST(QuizAnswer, PatternsAreTheRulesTextsVerbatim) {
  using namespace quiz_patterns;
  // Byte lengths of the patterns as the scoring rules write them.
  EXPECT_EQ(kAnswerIsPattern.size(), 73u);
  EXPECT_EQ(kFinalAnswerPattern.size(), 63u);
  EXPECT_EQ(kOptionPattern.size(), 93u);
  EXPECT_EQ(kBoxedPattern.size(), 21u);
  EXPECT_EQ(kBoldPattern.size(), 18u);
  EXPECT_EQ(kLineLeadingPattern.size(), 25u);
  EXPECT_EQ(kLonePattern.size(), 28u);
  EXPECT_EQ(kStandalonePattern.size(), 14u);
  EXPECT_EQ(kBoxedPattern.substr(0, 2), "\\\\");  // a literal backslash comes first
}

// The steps run in a fixed order, and the first step that finds anything decides. For example,
// "answer is a" comes before \boxed{D}, so A wins over D. Within one step the last match counts:
// with Answer A and Answer C the result is C. Lower-case letters come back upper-case. K gives no
// letter, while G inside \boxed is accepted.
TEST(QuizAnswer, CascadeOnTheRuleExamples) {
  struct Case {
    const char* reply;
    const char* expected;  // nullptr = no letter
  };
  const Case cases[] = {
      {.reply = "The answer is (B)", .expected = "B"},
      {.reply = "Answer: A\nWait, let me recheck.\nAnswer: C", .expected = "C"},
      {.reply = "I choose B, but the answer is D.", .expected = "D"},
      {.reply = "The answer is a subtle one. \\boxed{D}", .expected = "A"},
      {.reply = "The correct option is: **E**", .expected = "E"},
      {.reply = "Between **A** and **C**, I pick **C**", .expected = "C"},
      {.reply = "A. first\nB. second\nC. third", .expected = "C"},
      {.reply = "b)", .expected = "B"},
      {.reply = "  D.  ", .expected = "D"},
      {.reply = "K", .expected = nullptr},
      {.reply = "Either d or a", .expected = "A"},
      {.reply = "Final Answer: c", .expected = "C"},
      {.reply = "", .expected = nullptr},
      {.reply = " \t\n ", .expected = nullptr},
      {.reply = "\\boxed{g}", .expected = "G"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    const auto got = letter(c.reply);
    if (c.expected == nullptr) {
      // The streamed message is evaluated only when the check fails, which is when got holds a
      // value, so *got is read only when it exists.
      EXPECT_FALSE(got.has_value()) << *got;
    } else {
      EXPECT_EQ(got, std::optional<std::string>(c.expected));
    }
  }
}

// Traced: from the "D" to the end the reply holds 3 code points ("D", ".", " "), then the filler,
// then 2 more (" e"), which makes 5 plus the filler. With 195 filler code points that is 200, so
// the tail of 200 starts exactly at D. With 196 it is 201, so D falls outside the tail. Each é is
// two bytes but only one code point.
TEST(QuizAnswer, LineLeadingLetterOnlyWithinTheLast200CodePoints) {
  // "\nD. ", then two-byte filler, then a standalone "e". While the tail of
  // 200 code points still starts at or before the "D" (where "^" holds), the
  // line-leading step finds D; one code point more and only the standalone
  // step is left, which takes the last letter, E.
  struct Case {
    int filler;
    const char* expected;
  };
  for (const Case c : {Case{.filler = 194, .expected = "D"}, Case{.filler = 195, .expected = "D"},
                       Case{.filler = 196, .expected = "E"}}) {
    SCOPED_TRACE(c.filler);
    std::string reply = "intro\nD. ";
    for (int i = 0; i < c.filler; ++i) reply += "\u00e9";
    reply += " e";
    EXPECT_EQ(letter(reply), std::optional<std::string>(c.expected));
  }
}

TEST(QuizAnswer, MatchesPythonReOnTheCorpus) {
  // Each corpus entry holds a text and the expected answer, where null means no letter. The
  // ensure_ascii trace keeps non-ASCII replies readable in failure output.
  std::ifstream in(std::string(TAVLLM_TEST_DATA_DIR) + "/benchmark/quiz_answer_corpus.json");
  ASSERT_TRUE(in) << "corpus missing";
  std::stringstream buffer;
  buffer << in.rdbuf();
  const Json corpus = parse_json(buffer.str());
  // A corpus of more than 500 entries is required, so a truncated or emptied data file fails the
  // test instead of passing with nothing checked.
  ASSERT_GT(corpus.size(), 500u);
  for (const auto& c : corpus) {
    const std::string reply = c["text"].get<std::string>();
    SCOPED_TRACE(dump_json(c["text"], {.ensure_ascii = true}));
    const auto got = letter(reply);
    EXPECT_EQ(got ? Json(*got) : Json(), c["answer"]);
  }
}

// The scans against the patterns they replace, run by our regex engine on
// short texts where backtracking is cheap: the same letter at the same
// offset, or no match for both.
TEST(QuizAnswer, ScansMatchTheirPatternsOnRandomTexts) {
  using namespace quiz_patterns;
  // Each scan returns the byte offset where its letter starts. The reference is capture group 1 of
  // an anchored match when at_start is set, and otherwise group 1 of the last match that finditer
  // finds.
  struct Scan {
    std::string_view pattern;
    uint32_t flags;
    bool at_start;  // matched at the start, else the last of all matches
    std::optional<size_t> (*scan)(std::string_view);
  };
  const Scan scans[] = {
      {kAnswerIsPattern, re::kNone, false, quiz_scan::last_answer_is},
      {kFinalAnswerPattern, re::kNone, false, quiz_scan::last_final_answer},
      {kOptionPattern, re::kNone, false, quiz_scan::last_option},
      {kBoxedPattern, re::kNone, false, quiz_scan::last_boxed},
      {kBoldPattern, re::kNone, false, quiz_scan::last_bold},
      {kLineLeadingPattern, re::kMultiline, false, quiz_scan::last_line_leading},
      {kLonePattern, re::kNone, true, quiz_scan::lone_letter},
      {kStandalonePattern, re::kNone, false, quiz_scan::last_standalone},
  };
  // Keywords in several cases, letters in and out of the range, the
  // characters around them, white space of several kinds, word characters
  // of other scripts (digits, a letter number, a fraction), and characters
  // that case folding or "\b" might treat apart: long s, Kelvin sign,
  // dotted and dotless i, a combining mark, a connector.
  const std::string fragments[] = {
      "answer", "Answer", "ANSWER", "final", "Final ", "correct", "CORRECT ", "option", "Option", "select",
      "choose", "is", "IS", "i", "s", ":", "*", "**", " ", "  ", "\n", "\t", "\u00a0", "\u2028", "\u001f",
      "a", "b", "j", "J", "E", "k", "K", "x", ".", ")", "(", "\\boxed{", "}", "_", "1", "\u0663", "\u216b",
      "\u00bd", "\u00e9", "\u0301", "\u0130", "\u0131", "\u017f", "\u212a", "\u203f", "ans", "wer",
      // Whole pieces of each pattern, so that every one matches often.
      "answer: ", "Final answer:", "**B**", "*a*", "\\boxed{j}", "\nC. ", "d. ", "A.", ". ", "\n "};
  // The fixed seed makes every generated text repeat from run to run, so a failure can be
  // reproduced.
  SeededRandom random(13);
  for (const Scan& s : scans) {
    const re::Regex pattern(s.pattern, s.flags);
    for (int i = 0; i < 6000; ++i) {
      std::string text;
      // The first 5000 texts are built from fewer fragments than the last 1000, which keep
      // backtracking cheap while still trying some longer inputs.
      const uint32_t n = random.below(i < 5000 ? 10 : 40);
      for (uint32_t k = 0; k < n; ++k) text += fragments[random.below(std::size(fragments))];
      SCOPED_TRACE(std::string(s.pattern) + " on " + dump_json(Json(text), {.ensure_ascii = true}));
      std::optional<size_t> expected;
      if (s.at_start) {
        if (const auto m = pattern.match(text)) expected = m->start(1);
      } else if (const std::vector<re::Match> all = pattern.finditer(text); !all.empty()) {
        expected = all.back().start(1);
      }
      // ASSERT ends the test at the first mismatch, so the trace shows one failing pattern and one
      // failing text.
      ASSERT_EQ(s.scan(text), expected);
    }
  }
}

// A reply of a long run of one piece gives the answer a short run of the
// same piece gives: the scans have no work limit to run into.
TEST(QuizAnswer, LongRunsOfOnePieceReadLikeShortOnes) {
  struct Case {
    std::string piece;
    std::optional<std::string> answer;
  };
  // Each expected answer must hold both for 8 repeats of the piece and for a reply of at least 1
  // MiB of repeats. For example, a run of "a" forms one word and gives no letter, whether the run
  // is short or long.
  const Case cases[] = {
      {.piece = "A ", .answer = "A"},           {.piece = "a", .answer = std::nullopt},
      {.piece = "answer: ", .answer = std::nullopt}, {.piece = "**A** ", .answer = "A"},
      {.piece = "A.\n", .answer = "A"},         {.piece = "correct answer is b ", .answer = "B"},
      {.piece = "option", .answer = std::nullopt}, {.piece = "\\boxed{c}", .answer = "C"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.piece);
    std::string short_reply, long_reply;
    for (int i = 0; i < 8; ++i) short_reply += c.piece;
    while (long_reply.size() < (1u << 20)) long_reply += c.piece;
    EXPECT_EQ(letter(short_reply), c.answer);
    EXPECT_EQ(letter(long_reply), c.answer);
  }
}

TEST(QuizAnswer, LongBlankRunsAfterAMarkerOrALetterScoreWithoutError) {
  // Runs of 100000 blanks or newlines sit between a marker or letter and what follows. The same
  // letters must still come back as on short replies, with no exception.
  const std::string blanks(100000, ' ');
  EXPECT_EQ(letter("Answer:" + blanks + "x"), std::nullopt);
  EXPECT_EQ(letter("B" + blanks + "x"), std::optional<std::string>("B"));
  EXPECT_EQ(letter("answer" + blanks + "is" + blanks + "**" + blanks + "C"), std::optional<std::string>("C"));
  EXPECT_EQ(letter("choose" + std::string(100000, '\n') + "x"), std::nullopt);
}

// Builds a quiz record whose score_detail is parsed from the given text; the reply may be any Json
// value, including null.
BenchmarkRunRecord record_with(const char* detail_json, Json reply) {
  BenchmarkRunRecord r;
  r.dataset = "quiz";
  r.item_id = "quiz_x_0001";
  r.score_detail = parse_json(detail_json);
  r.response_text = std::move(reply);
  return r;
}

// A ground truth in an object detail gives a verdict and writes extracted_answer, overwriting any
// earlier value. If the ground truth is absent or null, or the detail is not an object, is_correct
// stays empty and the detail is unchanged. For example, a ground truth of "c" matches the
// extracted "C".
TEST(QuizScoring, VerdictAndExtractedAnswer) {
  struct Case {
    const char* detail;
    Json reply;
    std::optional<bool> is_correct;
    const char* detail_after;
  };
  const Case cases[] = {
      {.detail = R"({"ground_truth": "c", "subject": "law", "options": {}})",
       .reply = "Final Answer: c",
       .is_correct = true,
       .detail_after = R"({"ground_truth": "c", "subject": "law", "options": {}, "extracted_answer": "C"})"},
      {.detail = R"({"ground_truth": "B", "extracted_answer": "A"})",
       .reply = "answer: D",
       .is_correct = false,
       .detail_after = R"({"ground_truth": "B", "extracted_answer": "D"})"},
      {.detail = R"({"ground_truth": "B"})",
       .reply = nullptr,
       .is_correct = false,
       .detail_after = R"({"ground_truth": "B", "extracted_answer": null})"},
      {.detail = R"({"ground_truth": "K"})",
       .reply = "K",
       .is_correct = false,
       .detail_after = R"({"ground_truth": "K", "extracted_answer": null})"},
      {.detail = R"({"subject": "law"})", .reply = "A", .is_correct = std::nullopt, .detail_after = R"({"subject": "law"})"},
      {.detail = R"({"ground_truth": null})", .reply = "A", .is_correct = std::nullopt, .detail_after = R"({"ground_truth": null})"},
      {.detail = R"({})", .reply = "A", .is_correct = std::nullopt, .detail_after = R"({})"},
      {.detail = R"(null)", .reply = "A", .is_correct = std::nullopt, .detail_after = R"(null)"},
      {.detail = R"(["ground_truth"])", .reply = "A", .is_correct = std::nullopt, .detail_after = R"(["ground_truth"])"},
      // A ground truth that is not text compares by its text form.
      {.detail = R"({"ground_truth": 1})", .reply = "1", .is_correct = false, .detail_after = R"({"ground_truth": 1, "extracted_answer": null})"},
  };
  const BenchmarkScorer scorer;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    auto rec = record_with(c.detail, c.reply);
    rec.is_correct = true;  // an earlier verdict never survives
    scorer._score_tenfold(rec);
    EXPECT_EQ(rec.is_correct, c.is_correct);
    EXPECT_EQ(dump_json(rec.score_detail), c.detail_after);
    // Scoring again changes nothing.
    const auto first = rec;
    scorer._score_tenfold(rec);
    EXPECT_EQ(rec, first);
  }
}

// Per the cases, a non-HMER reply is lower-cased with newlines turned into spaces, while tabs are
// kept. An HMER subject drops all white space and keeps case. Lower-case "hmer" and a non-text
// subject do not count as HMER. A list ground truth matches when any element's text form occurs in
// the reply, so an empty list matches nothing. A null reply reads as "".
TEST(OcrScoring, NormalisedSubstringMatch) {
  struct Case {
    const char* detail;
    Json reply;
    std::optional<bool> is_correct;
    const char* extracted;  // nullptr = no members written
    bool is_hmer;
  };
  const Case cases[] = {
      {.detail = R"({"ground_truth": "Paris", "subject": "geo"})", .reply = "The capital is PARIS.", .is_correct = true, .extracted = "the capital is paris.", .is_hmer = false},
      {.detail = R"({"ground_truth": "new york"})", .reply = "New\nYork", .is_correct = true, .extracted = "new york", .is_hmer = false},
      {.detail = R"({"ground_truth": "new  york"})", .reply = "New York", .is_correct = false, .extracted = "new york", .is_hmer = false},
      {.detail = R"({"ground_truth": "x ^ 2", "subject": "HMER"})", .reply = "x^2", .is_correct = true, .extracted = "x^2", .is_hmer = true},
      {.detail = R"({"ground_truth": "X^2", "subject": "HMER"})", .reply = "x^2", .is_correct = false, .extracted = "x^2", .is_hmer = true},
      {.detail = R"({"ground_truth": "X^2", "subject": "hmer"})", .reply = "x^2", .is_correct = true, .extracted = "x^2", .is_hmer = false},
      {.detail = R"({"ground_truth": "a b", "subject": "HMER-hard"})", .reply = " a\nb ", .is_correct = true, .extracted = "ab", .is_hmer = true},
      {.detail = R"({"ground_truth": "ab", "subject": "Handwritten Mathematical Expression Recognition"})", .reply = "A B", .is_correct = false, .extracted = "AB", .is_hmer = true},
      {.detail = R"({"ground_truth": "  "})", .reply = nullptr, .is_correct = true, .extracted = "", .is_hmer = false},
      {.detail = R"({"ground_truth": []})", .reply = "anything", .is_correct = false, .extracted = "anything", .is_hmer = false},
      {.detail = R"({"ground_truth": ["foo", "bar"]})", .reply = "a bar", .is_correct = true, .extracted = "a bar", .is_hmer = false},
      {.detail = R"({"ground_truth": 42})", .reply = "answer 42", .is_correct = true, .extracted = "answer 42", .is_hmer = false},
      {.detail = R"({"ground_truth": [1.5, true]})", .reply = "it is true", .is_correct = true, .extracted = "it is true", .is_hmer = false},
      {.detail = "{\"ground_truth\": \"a\\tb\"}", .reply = "A\tB", .is_correct = true, .extracted = "a\tb", .is_hmer = false},
      {.detail = R"({"ground_truth": "x", "subject": 5})", .reply = "X", .is_correct = true, .extracted = "x", .is_hmer = false},
      {.detail = R"({"subject": "HMER"})", .reply = "x", .is_correct = std::nullopt, .extracted = nullptr, .is_hmer = false},
      {.detail = R"(null)", .reply = "x", .is_correct = std::nullopt, .extracted = nullptr, .is_hmer = false},
  };
  const BenchmarkScorer scorer;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    auto rec = record_with(c.detail, c.reply);
    const Json before = rec.score_detail;
    scorer._score_ocrbench(rec);
    EXPECT_EQ(rec.is_correct, c.is_correct);
    if (c.extracted == nullptr) {
      // With no ground truth the detail must come back exactly as it was, with no members added.
      EXPECT_EQ(rec.score_detail, before);
      continue;
    }
    EXPECT_EQ(rec.score_detail["extracted_answer"], c.extracted);
    EXPECT_EQ(rec.score_detail["is_hmer"], c.is_hmer);
    EXPECT_EQ(rec.score_detail["ground_truth"], before["ground_truth"]);
    // New members are appended after the existing ones, so the first key stays in place.
    EXPECT_EQ(rec.score_detail.begin().key(), before.begin().key());  // existing members keep their place
    const auto first = rec;
    scorer._score_ocrbench(rec);
    EXPECT_EQ(rec, first);
  }
}

}  // namespace
}  // namespace tavllm::benchmark
