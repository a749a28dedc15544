/*
 * Turns a benchmark score report into plain-text tables. format_table measures each column's
 * widest cell over the header and rows, then pads every cell to that width, left or right per
 * column. format_score_report builds one summary row per score. For each score with a non-empty
 * object breakdown, it adds a second table whose first column is named by breakdown_kind from the
 * dataset name.
 */
#include "bench/score_table.h"

#include <algorithm>
#include <cstdio>

#include "core/text.h"

namespace tavllm::app::bench {
namespace {

std::string fixed1(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", value);
  return buf;
}

std::string percent(double fraction) { return fixed1(fraction * 100.0) + "%"; }

std::string optional_fixed1(const std::optional<double>& value) { return value ? fixed1(*value) : "-"; }

// The breakdown's key kind, named after the dataset family: the scorer keys
// multiple-choice items by subject, function calling by category and
// dialogs by domain.
std::string breakdown_kind(const std::string& dataset) {
  // Case and surrounding spaces are ignored: " FNCALL " gives category, any name containing
  // "dialog" gives domain, and everything else gives subject.
  const std::string key = text::to_lower(text::trim(dataset));
  if (key == "fncall") return "category";
  if (key.find("dialog") != std::string::npos) return "domain";
  return "subject";
}

}  // namespace

std::string format_table(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows,
                         const std::vector<bool>& right_aligned) {
  std::vector<size_t> widths(header.size(), 0);
  const auto measure = [&](const std::vector<std::string>& cells) {
    // The column count comes from the header alone; extra cells in a longer row are not measured
    // or printed.
    for (size_t i = 0; i < cells.size() && i < widths.size(); ++i) {
      widths[i] = std::max(widths[i], text::length(cells[i]));
    }
  };
  measure(header);
  for (const auto& row : rows) measure(row);

  std::string out;
  const auto emit = [&](const std::vector<std::string>& cells) {
    std::string line;
    for (size_t i = 0; i < widths.size(); ++i) {
      const std::string& cell = i < cells.size() ? cells[i] : std::string();
      // Widths are maxima of the same text::length over these cells, so the subtraction cannot go
      // negative.
      const std::string pad(widths[i] - text::length(cell), ' ');
      if (i > 0) line += "  ";
      line += i < right_aligned.size() && right_aligned[i] ? pad + cell : cell + pad;
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  };
  emit(header);
  for (const auto& row : rows) emit(row);
  return out;
}

std::string format_score_report(const benchmark::BenchmarkScoreReport& report) {
  if (report.scores.empty()) return "No scores.\n";
  std::vector<std::vector<std::string>> rows;
  for (const auto& s : report.scores) {
    rows.push_back({s.dataset, s.model_type, std::to_string(s.total_items), std::to_string(s.correct_items),
                    percent(s.accuracy), std::to_string(s.error_count), fixed1(s.avg_latency_ms),
                    optional_fixed1(s.avg_ttft_ms), optional_fixed1(s.avg_tps)});
  }
  std::string out = format_table(
      {"Dataset", "Model", "Items", "Correct", "Accuracy", "Errors", "Latency ms", "TTFT ms", "Tokens/s"}, rows,
      {false, false, true, true, true, true, true, true, true});

  for (const auto& s : report.scores) {
    if (!s.breakdown.is_object() || s.breakdown.empty()) continue;
    const std::string kind = breakdown_kind(s.dataset);
    std::vector<std::vector<std::string>> lines;
    for (const auto& [key, entry] : s.breakdown.items()) {
      const auto number = [&](const char* name) {
        const auto it = entry.find(name);
        // A missing or non-numeric field in a breakdown entry reads as 0.
        return it != entry.end() && it->is_number() ? it->get<double>() : 0.0;
      };
      lines.push_back({key, std::to_string(static_cast<long long>(number("total"))),
                       std::to_string(static_cast<long long>(number("correct"))), percent(number("accuracy"))});
    }
    std::string title = kind;
    // This capitalises by ASCII offset, turning "subject" into "Subject"; breakdown_kind only
    // returns lowercase words.
    title[0] = static_cast<char>(title[0] - 'a' + 'A');
    out += "\n" + s.dataset + " / " + s.model_type + " by " + kind + "\n";
    out += format_table({title, "Items", "Correct", "Accuracy"}, lines, {false, true, true, true});
  }
  return out;
}

}  // namespace tavllm::app::bench
