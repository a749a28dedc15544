// The answer-letter patterns of multiple-choice scoring, as written in the
// scoring rules (group 1 captures the letter). Patterns 1-3 are the answer
// markers, tried in order. The scorer reads them with linear scans
// (scorer_quiz_scan.h); the tests hold the scans to these patterns.
#pragma once

#include <string_view>

namespace tavllm::benchmark::quiz_patterns {

inline constexpr std::string_view kAnswerIsPattern = R"re((?im)(?:correct\s+)?answer\s*(?:is|:)?\s*\*{0,2}\s*([A-Ja-j])\b\s*\*{0,2})re";
inline constexpr std::string_view kFinalAnswerPattern = R"re((?im)(?:final\s+)?answer\s*:\s*\*{0,2}\s*([A-Ja-j])\b\s*\*{0,2})re";
inline constexpr std::string_view kOptionPattern = R"re((?im)(?:option|select|choose|correct\s+option)\s*(?:is|:)?\s*\*{0,2}\s*([A-Ja-j])\b\s*\*{0,2})re";
inline constexpr std::string_view kBoxedPattern = R"re(\\boxed\{([A-Ja-j])\})re";
inline constexpr std::string_view kBoldPattern = R"re(\*\*([A-Ja-j])\*\*)re";
inline constexpr std::string_view kLineLeadingPattern = R"re((?:^|\n)\s*([A-Ja-j])\.\s)re";
inline constexpr std::string_view kLonePattern = R"re(^\s*([A-Ja-j])\s*[\.\)]?\s*$)re";
inline constexpr std::string_view kStandalonePattern = R"re(\b([A-Ja-j])\b)re";

}  // namespace tavllm::benchmark::quiz_patterns
