// Texts of the evaluator, printf-style (logger "benchmark.evaluator" and the
// console lines of an evaluation).
#pragma once

namespace tavllm::benchmark::evaluator_messages {

inline constexpr char kMsgResumeRead[] = "Could not read existing JSONL for resume: %s";
inline constexpr char kMsgUnknownDataset[] = "Unknown dataset: %s";
inline constexpr char kMsgCloudRunner[] = "Cloud runner: %s @ %s";
// A run-record file that holds lines but no readable record is kept under a
// new name before the evaluation writes the file afresh.
inline constexpr char kMsgKeptAside[] = "Run-record file %s holds no readable record; kept it as %s";
// Progress: "  [quiz] 40/1000 (0.8/s) ETA 1200s errors=1".
inline constexpr char kProgressLine[] = "  [%s] %lld/%lld (%.1f/s) ETA %.0fs errors=%lld";
// Summary, after an empty line: "DONE [quiz]: 1000 runs, 3 errors, 95.0s total".
inline constexpr char kSummaryLine[] = "DONE [%s]: %lld runs, %lld errors, %.1fs total";

}  // namespace tavllm::benchmark::evaluator_messages
