// Log texts of the scorer (logger "benchmark.scorer"), printf-style.
#pragma once

namespace tavllm::benchmark::scorer_messages {

inline constexpr char kMsgFailedToParse[] = "Failed to parse record: %s";
inline constexpr char kMsgNoRecords[] = "No records found in %s";
inline constexpr char kMsgUnknownDataset[] = "Unknown dataset '%s' for item %s, skipping scoring";
inline constexpr char kMsgScoredWritten[] = "Scored JSONL written to %s (%d records)";

}  // namespace tavllm::benchmark::scorer_messages
