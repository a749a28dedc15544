// Multiple-choice scoring: the answer-letter cascade.
#include "benchmark/scorer.h"

#include <string>

#include "benchmark/scorer_quiz_scan.h"
#include "core/text.h"

namespace tavllm::benchmark {
namespace {

std::optional<std::string> upper_letter(std::string_view text, std::optional<size_t> letter) {
  if (!letter) return std::nullopt;
  return text::to_upper(text.substr(*letter, 1));
}

}  // namespace

// The cascade of answer-letter patterns (scorer_quiz_patterns.h), each read
// by its linear scan (scorer_quiz_scan.h): a reply of any length is read in
// linear time and never hits a regex work limit.
std::optional<std::string> BenchmarkScorer::_extract_quiz_answer(std::string_view input) {
  if (input.empty()) return std::nullopt;
  std::string repaired;
  const std::string_view text = text::trim(text::valid_utf8_view(input, repaired));
  for (auto scan : {quiz_scan::last_answer_is, quiz_scan::last_final_answer, quiz_scan::last_option,
                    quiz_scan::last_boxed, quiz_scan::last_bold}) {
    if (auto letter = upper_letter(text, scan(text))) return letter;
  }

  constexpr size_t kTailCodePoints = 200;
  const size_t length = text::length(text);
  const std::string_view tail =
      length > kTailCodePoints ? text::substr(text, length - kTailCodePoints) : text;
  if (auto letter = upper_letter(tail, quiz_scan::last_line_leading(tail))) return letter;
  if (auto letter = upper_letter(text, quiz_scan::lone_letter(text))) return letter;
  return upper_letter(text, quiz_scan::last_standalone(text));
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
