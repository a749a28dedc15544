// OCR scoring: normalised substring match, with the handwritten-formula mode.
#include "benchmark/scorer.h"

#include <string>
#include <vector>

#include "core/text.h"

namespace tavllm::benchmark {
namespace {

// Formula mode keeps case and drops every space; the other mode folds case
// and keeps spaces (runs are not collapsed). Only LF is turned into a space
// and only U+0020 removed: tabs and other blanks stay unless at an end.
std::string normalise(std::string_view s, bool hmer) {
  std::string out;
  if (hmer) {
    for (char c : text::trim(s)) {
      if (c != '\n' && c != ' ') out += c;
    }
  } else {
    const std::string lowered = text::to_lower(s);
    out = text::trim(lowered);
    for (char& c : out) {
      if (c == '\n') c = ' ';
    }
  }
  return out;
}

}  // namespace

void BenchmarkScorer::_score_ocrbench(BenchmarkRunRecord& rec) const {
  const Json& detail = rec.score_detail;
  const bool usable = detail.is_object() && !detail.empty();
  const Json* truth = nullptr;
  std::string subject;
  if (usable) {
    if (const auto it = detail.find("ground_truth"); it != detail.end()) truth = &*it;
    // A subject that is not text selects the plain mode.
    if (const auto it = detail.find("subject"); it != detail.end() && it->is_string()) {
      subject = it->get<std::string>();
    }
  }
  bool is_hmer = false;
  for (std::string_view type : HMER_TYPES) {
    if (subject.find(type) != std::string::npos) {
      is_hmer = true;
      break;
    }
  }
  if (truth == nullptr || truth->is_null()) {
    rec.is_correct.reset();
    return;
  }
  const Json ground_truth = *truth;
  std::vector<std::string> accepted;
  if (ground_truth.is_array()) {
    for (const auto& v : ground_truth) accepted.push_back(text_form(v));
  } else {
    accepted.push_back(text_form(ground_truth));
  }
  const std::string reply = rec.response_text.is_string() ? rec.response_text.get<std::string>() : "";
  const std::string predicted = normalise(reply, is_hmer);
  bool correct = false;
  for (const auto& answer : accepted) {
    if (predicted.find(normalise(answer, is_hmer)) != std::string::npos) {
      correct = true;
      break;
    }
  }
  rec.is_correct = correct;
  Json& out = rec.score_detail;
  out["extracted_answer"] = predicted;
  out["ground_truth"] = ground_truth;
  out["is_hmer"] = is_hmer;
}

}  // namespace tavllm::benchmark
