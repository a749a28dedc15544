// The Tenfold loader (dataset key "tenfold"): the test split of
// "TIGER-Lab/MMLU-Pro", questions with up to ten options lettered A to J,
// each a chat item under a system prompt that asks for a boxed letter.
//
// download() fetches only when the processed item file is missing.
// Logs through "benchmark.datasets.tenfold". Thread safety: one thread at a
// time.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "benchmark/datasets/base.h"
#include "benchmark/datasets/hub_rows.h"
#include "core/json.h"

namespace tavllm::datasets {

// The Tenfold categories. Published only: rows are neither filtered nor
// checked against it.
inline constexpr std::array<std::string_view, 14> TENFOLD_SUBJECTS{
    "biology", "business", "chemistry", "computer_science",
    "economics", "engineering", "health", "history",
    "law", "math", "philosophy", "physics",
    "psychology", "other",
};

class TenfoldDataset : public BenchmarkDataset {
 public:
  static constexpr std::string_view kDatasetName = "tenfold";
  static constexpr std::string_view hf_repo = "TIGER-Lab/MMLU-Pro";
  static constexpr std::string_view hf_config = "default";
  static constexpr std::string_view hf_split = "test";
  // 596 characters, nine lines; each "\\n" in line 7 is a backslash and an n.
  static constexpr std::string_view kSystemPrompt =
      "You are a knowledgeable assistant. Answer the following multiple-choice question by selecting the correct option letter.\n"
      "\n"
      "You may think through the problem step by step before giving your final answer. However, your final answer MUST be placed on its own line at the very end of your response in the following format:\n"
      "\\boxed{X}\n"
      "where X is the letter of the correct answer (A, B, C, D, E, F, G, H, I, or J).\n"
      "\n"
      "Example:\\nLet me analyze this step by step. [your reasoning here...]\\nTherefore, the correct answer is A.\\n\\boxed{A}\n"
      "\n"
      "The answer inside \\boxed{} on the last line is what will be evaluated.";

  explicit TenfoldDataset(std::filesystem::path cache_dir = "dataset");

  std::string dataset_name() const override { return std::string(kDatasetName); }

  void download() override;
  Json load(bool force_reload = false) override;
  // Stratified by "subject" ("other" when missing); every draw is stored.
  Json sample(int64_t n = kDefaultSampleSize, int64_t seed = kDefaultSeed) override;

  // One item per row, in order. TypeError for a row that is not a map or
  // options that are not a list.
  Json _convert(const Json& rows) const;

  void _save_processed(const Json& items) const { save_processed_items(items); }

  // Read afresh for every item by _convert.
  std::string _system_prompt{kSystemPrompt};

  // Where and how the rows service is reached.
  HubClientOptions hub{};
};

}  // namespace tavllm::datasets
