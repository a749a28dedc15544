// The score report as the user reads it: aligned text tables.
#pragma once

#include <string>
#include <vector>

#include "benchmark/schema.h"

namespace tavllm::app::bench {

// Columns of text, aligned on their widest cell (widths in code points).
// Cells of a right-aligned column are padded on the left. Every line ends in
// "\n"; columns are two spaces apart, and no line has trailing spaces.
std::string format_table(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows,
                         const std::vector<bool>& right_aligned);

// One line per dataset and model: Dataset, Model, Items, Correct, Accuracy
// (percent, one decimal), Errors, Latency ms, TTFT ms and Tokens/s (means,
// one decimal; "-" where the report has none). Then, for each score with a
// breakdown, a table of its keys (subject, category or domain) headed
// "<dataset> / <model> by <key kind>". "No scores." for an empty report.
std::string format_score_report(const benchmark::BenchmarkScoreReport& report);

}  // namespace tavllm::app::bench
