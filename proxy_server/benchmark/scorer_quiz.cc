// Multiple-choice scoring: the answer-letter cascade.
#include "benchmark/scorer.h"

#include <string>

#include "benchmark/scorer_quiz_patterns.h"
#include "core/regex.h"
#include "core/text.h"

namespace tavllm::benchmark {
namespace {

using namespace quiz_patterns;

// The patterns' white-space runs ("\s*", "\s+") made possessive. In every
// pattern a run is followed by something that cannot start with white space
// (a keyword, a colon, asterisks, the letter, an anchor) or by another run
// that could take the same characters, so giving back characters can never
// make a match that the greedy run missed, and matches and groups stay the
// same. What it removes is the backtracking through long blank stretches
// ("Answer:" or a lone letter followed by 100,000 blanks), which is quadratic
// and would hit the regex step limit.
std::string blank_runs_possessive(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size() + 8);
  for (size_t i = 0; i < pattern.size(); ++i) {
    out += pattern[i];
    if (pattern[i] == '\\' && i + 1 < pattern.size()) {
      out += pattern[++i];
      const bool run = pattern[i] == 's' && i + 1 < pattern.size() &&
                       (pattern[i + 1] == '*' || pattern[i + 1] == '+');
      const bool already = i + 2 < pattern.size() && (pattern[i + 2] == '+' || pattern[i + 2] == '?');
      if (run && !already) {
        out += pattern[++i];
        out += '+';
      }
    }
  }
  return out;
}

const re::Regex& answer_marker(int index) {
  static const re::StaticRegex kAnswerIs(blank_runs_possessive(kAnswerIsPattern));
  static const re::StaticRegex kFinalAnswer(blank_runs_possessive(kFinalAnswerPattern));
  static const re::StaticRegex kOption(blank_runs_possessive(kOptionPattern));
  switch (index) {
    case 0:
      return *kAnswerIs;
    case 1:
      return *kFinalAnswer;
    default:
      return *kOption;
  }
}

// Group 1 of the last match of `regex` in `subject`, if any.
std::optional<std::string_view> last_letter(const re::Regex& regex, std::string_view subject) {
  // One pass over the reply: a search restarted after each match would
  // check the whole subject again every time, quadratic on long replies.
  const std::vector<re::Match> matches = regex.finditer(subject);
  if (matches.empty()) return std::nullopt;
  return matches.back().group(1);
}

std::string upper_letter(std::string_view letter) { return text::to_upper(letter); }

}  // namespace

std::optional<std::string> BenchmarkScorer::_extract_quiz_answer(std::string_view input) {
  if (input.empty()) return std::nullopt;
  std::string repaired;
  const std::string_view text = text::trim(text::valid_utf8_view(input, repaired));
  for (int i = 0; i < 3; ++i) {
    if (auto letter = last_letter(answer_marker(i), text)) return upper_letter(*letter);
  }
  static const re::StaticRegex kBoxed(kBoxedPattern);
  if (auto letter = last_letter(*kBoxed, text)) return upper_letter(*letter);
  static const re::StaticRegex kBold(kBoldPattern);
  if (auto letter = last_letter(*kBold, text)) return upper_letter(*letter);

  constexpr size_t kTailCodePoints = 200;
  const size_t length = text::length(text);
  const std::string_view tail =
      length > kTailCodePoints ? text::substr(text, length - kTailCodePoints) : text;
  static const re::StaticRegex kLineLeading(blank_runs_possessive(kLineLeadingPattern), re::kMultiline);
  if (auto letter = last_letter(*kLineLeading, tail)) return upper_letter(*letter);

  static const re::StaticRegex kLone(blank_runs_possessive(kLonePattern));
  if (const auto m = kLone->match(text)) return upper_letter(m->group(1));

  static const re::StaticRegex kStandalone(kStandalonePattern);
  if (auto letter = last_letter(*kStandalone, text)) return upper_letter(*letter);
  return std::nullopt;
}

void BenchmarkScorer::_score_tenfold(BenchmarkRunRecord& rec) const {
  const Json& detail = rec.score_detail;
  const Json* truth = nullptr;
  if (detail.is_object() && !detail.empty()) {
    const auto it = detail.find("ground_truth");
    if (it != detail.end()) truth = &*it;
  }
  if (truth == nullptr || truth->is_null()) {
    rec.is_correct.reset();
    return;
  }
  const std::string reply = rec.response_text.is_string() ? rec.response_text.get<std::string>() : "";
  const std::optional<std::string> letter = _extract_quiz_answer(reply);
  // A ground truth that is not text compares by its text form.
  const std::string expected = text::to_upper(text_form(*truth));
  rec.is_correct = letter.has_value() && *letter == expected;
  rec.score_detail["extracted_answer"] = letter ? Json(*letter) : Json();
}

}  // namespace tavllm::benchmark
