// The MMLU loader (dataset key "quiz"): 57 subjects of "cais/mmlu", four
// options lettered A to D, prompts in MMLU's 5-shot form under a system
// message that demands the answer as a boxed letter.
//
// Files in cache_dir: the processed item file and "dev_examples.json" (the
// few-shot examples per subject). download() fetches only when either is
// missing, subject by subject from the Hub rows service; a subject that
// fails is logged and skipped, and when every subject fails it raises
// IoError and writes nothing.
//
// Logs through "benchmark.datasets.quiz". Thread safety: one thread at a time.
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

// The subject configurations of "cais/mmlu", in fetch and file order.
inline constexpr std::array<std::string_view, 57> QUIZ_SUBJECTS{
    "abstract_algebra", "anatomy", "astronomy",
    "business_ethics", "clinical_knowledge", "college_biology",
    "college_chemistry", "college_computer_science", "college_mathematics",
    "college_medicine", "college_physics", "computer_security",
    "conceptual_physics", "econometrics", "electrical_engineering",
    "elementary_mathematics", "formal_logic", "global_facts",
    "high_school_biology", "high_school_chemistry", "high_school_computer_science",
    "high_school_european_history", "high_school_geography", "high_school_government_and_politics",
    "high_school_macroeconomics", "high_school_mathematics", "high_school_microeconomics",
    "high_school_physics", "high_school_psychology", "high_school_statistics",
    "high_school_us_history", "high_school_world_history", "human_aging",
    "human_sexuality", "international_law", "jurisprudence",
    "logical_fallacies", "machine_learning", "management",
    "marketing", "medical_genetics", "miscellaneous",
    "moral_disputes", "moral_scenarios", "nutrition",
    "philosophy", "prehistory", "professional_accounting",
    "professional_law", "professional_medicine", "professional_psychology",
    "public_relations", "security_studies", "sociology",
    "us_foreign_policy", "virology", "world_religions",
};

class QuizDataset : public BenchmarkDataset {
 public:
  static constexpr std::string_view kDatasetName = "quiz";
  static constexpr std::string_view hf_repo = "cais/mmlu";
  // 406 characters, nine lines; each "\\n" in line 7 is a backslash and an n.
  static constexpr std::string_view _SYSTEM_PROMPT =
      "You are a knowledgeable assistant. Answer the following multiple-choice question by selecting the correct option letter (A, B, C, or D).\n"
      "\n"
      "You MUST respond with exactly the answer in the following format:\n"
      "\\boxed{X}\n"
      "where X is the letter of the correct answer.\n"
      "\n"
      "Example:\\nIf the correct answer is option B, respond with:\\n\\boxed{B}\n"
      "\n"
      "Do NOT include any other text, explanation, or formatting in your response.";

  explicit QuizDataset(std::filesystem::path cache_dir = "dataset");

  std::string dataset_name() const override { return std::string(kDatasetName); }

  // cache_dir / "dev_examples.json".
  std::filesystem::path dev_examples_path() const;

  void download() override;
  Json load(bool force_reload = false) override;
  // Stratified by "subject" ("other" when missing); every draw is stored,
  // also one that takes every item.
  Json sample(int64_t n = kDefaultSampleSize, int64_t seed = kDefaultSeed) override;

  // The first five rows of the "dev" split of `ds` (a map from split name to
  // rows) as dev examples {question, choices, answer, answer_idx}; [] when
  // there is no "dev" split. TypeError for a row that is not a map or
  // choices that are not a list.
  Json _extract_dev_examples(const Json& ds, std::string_view subject) const;

  // One quiz item per row of the "test" split, in order (none, with the
  // warning "No 'test' split for subject '%s'", when there is no such split).
  // TypeError for a `dev_examples` that is not a list, a row that is not a
  // map, or choices that are not a list.
  Json _convert(const Json& ds, std::string_view subject, const Json& dev_examples) const;

  // The subject header and one solved block per dev example, then two LFs.
  // TypeError for a `dev_examples` that is not a list.
  std::string _build_few_shot_prefix(std::string_view subject, const Json& dev_examples) const;

  // An answer key as an option index: integers as they are (true 1, false
  // 0); a one-character text, trimmed and upper-cased, as its letter A-D or
  // its decimal digit's value; 0 for anything else.
  static int64_t _answer_to_index(const Json& answer_key);

  void _save_processed(const Json& items) const { save_processed_items(items); }
  // Writes the few-shot example file. TypeError when not a map.
  void _save_dev_examples(const Json& dev_examples) const;

  // Dev examples by subject, as the last download that fetched gathered them.
  Json _dev_cache = Json::object();

  // Where and how the rows service is reached.
  HubClientOptions hub{};
};

}  // namespace tavllm::datasets
