/*
 * Turns the subject configurations of the Hub repository into quiz items and per-subject few-shot
 * examples, then samples from the saved items. download() fetches each subject's "dev" and "test"
 * rows and keeps up to five dev rows as solved examples. It prefixes those examples to every test
 * question, then saves both the items and the examples, and it skips all of this only when both
 * files already exist. Each item holds options labelled by position, a system prompt asking for a
 * boxed letter, and a ground-truth letter from _answer_to_index. sample() draws through
 * fixed_sample, grouping by "subject".
 */
#include "benchmark/datasets/quiz.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "benchmark/datasets/fixed_sample.h"
#include "benchmark/datasets/item_files.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/text.h"

namespace tavllm::datasets {
namespace {

// Labels and ground-truth letters both come from this string, so index i maps to the letter 'A' +
// i.
constexpr std::string_view kLetters = "ABCD";
constexpr size_t kMaxDevExamples = 5;

spdlog::logger& logger() { return log::get("benchmark.datasets.quiz"); }

// A member of a row: its value, or `fallback` when absent.
Json member_or(const Json& row, const char* key, Json fallback) {
  // A present member is returned even when it is null. Only a missing key yields the fallback.
  const auto it = row.find(key);
  return it == row.end() ? std::move(fallback) : *it;
}

void require_list(const Json& value, const char* name) {
  if (!value.is_array()) throw argument_type_error(name, "list", kind_name(value));
}

void require_row(const Json& row, size_t position) {
  if (!row.is_object()) {
    throw TypeError("Row " + std::to_string(position) + " is a " + kind_name(row) + ", not a dict");
  }
}

// "A".."D" for positions 0..3, then "Opt4", "Opt5", ... (zero-based).
std::string option_label(size_t position) {
  // Positions past the letters keep their own number, e.g. position 4 gives "Opt4" and 5 gives
  // "Opt5".
  if (position < kLetters.size()) return std::string(1, kLetters[position]);
  return "Opt" + std::to_string(position);
}

// Any index outside 0..3, including negatives, gives "A" instead of failing, e.g. 7 gives "A".
std::string ground_truth_letter(int64_t index) {
  if (index >= 0 && index < static_cast<int64_t>(kLetters.size())) {
    return std::string(1, kLetters[static_cast<size_t>(index)]);
  }
  return "A";
}

// The option lines "<label>. <choice>\n" of a choice list.
std::string option_lines(const Json& choices) {
  std::string out;
  for (size_t j = 0; j < choices.size(); ++j) out += option_label(j) + ". " + text_form(choices[j]) + "\n";
  return out;
}

std::string zero_padded(size_t value, int width) {
  std::string digits = std::to_string(value);
  // Left-pads with zeros and never truncates: 7 at width 4 gives "0007", 12345 gives "12345".
  if (digits.size() < static_cast<size_t>(width)) digits.insert(0, static_cast<size_t>(width) - digits.size(), '0');
  return digits;
}

// The subject's splits as the loader reads them: a map from split name to
// rows, holding "dev" and "test" when the configuration has them.
Json fetch_subject(const HubRowsClient& client, std::string_view subject) {
  // Splits other than "dev" and "test" are listed but never fetched.
  Json ds = Json::object();
  for (const std::string& split : client.split_names(QuizDataset::hf_repo, subject)) {
    if (split == "dev" || split == "test") ds[split] = client.rows(QuizDataset::hf_repo, subject, split);
  }
  return ds;
}

}  // namespace

QuizDataset::QuizDataset(std::filesystem::path cache_dir) : BenchmarkDataset(std::move(cache_dir)) {}

std::filesystem::path QuizDataset::dev_examples_path() const { return cache_dir / "dev_examples.json"; }

void QuizDataset::download() {
  // Both files must exist to skip. If either is missing, every subject is fetched again.
  if (std::filesystem::exists(processed_path()) && std::filesystem::exists(dev_examples_path())) {
    logger().info("QUIZ already downloaded and processed at {}", processed_path().string());
    return;
  }
  logger().info("Downloading QUIZ from {} ({} subjects)...", hf_repo, QUIZ_SUBJECTS.size());
  const HubRowsClient client(hub);
  Json items = Json::array();
  Json dev_examples = Json::object();
  Json failed = Json::array();
  std::string last_error;
  for (std::string_view subject_view : QUIZ_SUBJECTS) {
    const std::string subject(subject_view);
    // An exception anywhere in a subject only drops that subject. One thrown by _convert still
    // leaves the subject's dev examples recorded, because they are stored first.
    try {
      const Json ds = fetch_subject(client, subject);
      const Json dev = _extract_dev_examples(ds, subject);
      dev_examples[subject] = dev;
      const Json converted = _convert(ds, subject, dev);
      for (const Json& item : converted) items.push_back(item);
      logger().debug("  {}: {} test items, {} dev examples", subject, converted.size(), dev.size());
    } catch (const std::exception& e) {
      logger().warn("Failed to load subject '{}': {}", subject, e.what());
      failed.push_back(subject);
      // Only the last failure's message is kept. It feeds the IoError when every subject fails.
      last_error = e.what();
    }
  }
  if (!failed.empty()) {
    logger().warn("Failed to load {}/{} subjects: {}", failed.size(), QUIZ_SUBJECTS.size(), repr_form(failed));
  }
  // Nothing was loaded: keep whatever is on disk and say so, rather than
  // store an empty dataset that later downloads would take as complete.
  if (failed.size() == QUIZ_SUBJECTS.size()) {
    throw IoError("QUIZ download failed: no subject could be loaded (last error: " + last_error + ")");
  }
  // Reached only when at least one subject loaded. Items are saved before the dev example file.
  _dev_cache = dev_examples;
  _save_processed(items);
  _save_dev_examples(dev_examples);
  logger().info("QUIZ: {} items from {} subjects downloaded and saved.", items.size(),
                QUIZ_SUBJECTS.size() - failed.size());
}

Json QuizDataset::load(bool force_reload) { return load_processed_items(force_reload); }

Json QuizDataset::sample(int64_t n, int64_t seed) {
  require_sample_size(n);
  const Json items = load();
  return fixed_sample(items, get_sample_path(n), n, seed, {.group_key = "subject", .default_group = "other",
                                                           .whole_list_when_enough = false, .words = "QUIZ"},
                      logger());
}

// Stops at five examples, so later rows are never type-checked. answer_idx keeps the raw index: an
// answer of 7 stores answer_idx 7 and answer "A".
Json QuizDataset::_extract_dev_examples(const Json& ds, std::string_view /*subject*/) const {
  Json examples = Json::array();
  const auto dev = ds.find("dev");
  if (dev == ds.end()) return examples;
  require_list(*dev, "dev");
  for (size_t i = 0; i < dev->size() && examples.size() < kMaxDevExamples; ++i) {
    const Json& row = (*dev)[i];
    require_row(row, i);
    Json choices = member_or(row, "choices", Json::array());
    require_list(choices, "choices");
    const int64_t answer_idx = _answer_to_index(member_or(row, "answer", ""));
    Json example = Json::object();
    example["question"] = member_or(row, "question", "");
    example["choices"] = std::move(choices);
    example["answer"] = ground_truth_letter(answer_idx);
    example["answer_idx"] = answer_idx;
    examples.push_back(std::move(example));
  }
  return examples;
}

std::string QuizDataset::_build_few_shot_prefix(std::string_view subject, const Json& dev_examples) const {
  require_list(dev_examples, "dev_examples");
  // Underscores become spaces, e.g. "high_school_biology" gives "... about high school
  // biology.\n".
  std::string prefix = "The following are multiple choice questions (with answers) about " +
                       text::replace_all(subject, "_", " ") + ".\n";
  for (const Json& example : dev_examples) {
    if (!example.is_object()) throw TypeError(std::string("A dev example is a ") + kind_name(example) + ", not a dict");
    const Json choices = member_or(example, "choices", Json::array());
    require_list(choices, "choices");
    prefix += "\n";
    prefix += "Question: " + text_form(member_or(example, "question", "")) + "\n";
    prefix += option_lines(choices);
    // The stored letter is shown boxed, in the same form the system prompt asks for.
    prefix += "Answer: \\boxed{" + text_form(member_or(example, "answer", "")) + "}\n";
  }
  // Each example block ends in one LF, so this leaves blank lines before the test question. With
  // no examples the prefix is the header followed by three LFs.
  prefix += "\n\n";
  return prefix;
}

Json QuizDataset::_convert(const Json& ds, std::string_view subject, const Json& dev_examples) const {
  require_list(dev_examples, "dev_examples");
  Json items = Json::array();
  const auto test = ds.find("test");
  if (test == ds.end()) {
    logger().warn("No 'test' split for subject '{}'", subject);
    return items;
  }
  // Built once per subject and shared by every test item. dev_examples is validated even when the
  // test split is missing.
  const std::string few_shot_prefix = _build_few_shot_prefix(subject, dev_examples);
  require_list(*test, "test");
  for (size_t i = 0; i < test->size(); ++i) {
    const Json& row = (*test)[i];
    require_row(row, i);
    const Json choices = member_or(row, "choices", Json::array());
    require_list(choices, "choices");
    Json options = Json::object();
    for (size_t j = 0; j < choices.size(); ++j) options[option_label(j)] = text_form(choices[j]);
    const std::string user_content = few_shot_prefix + "Question: " + text_form(member_or(row, "question", "")) +
                                     "\n" + option_lines(choices) + "Answer:";
    Json item = Json::object();
    // The id uses the row's position in the test split, e.g. row 12 of "anatomy" gives
    // "quiz_anatomy_0012".
    item["item_id"] = "quiz_" + std::string(subject) + "_" + zero_padded(i, 4);
    item["subject"] = std::string(subject);
    item["difficulty"] = "";
    item["messages"] = Json::array({{{"role", "system"}, {"content", std::string(_SYSTEM_PROMPT)}},
                                    {{"role", "user"}, {"content", user_content}}});
    item["ground_truth"] = ground_truth_letter(_answer_to_index(member_or(row, "answer", "")));
    item["options"] = std::move(options);
    items.push_back(std::move(item));
  }
  return items;
}

// Integers are returned as they are, including negatives such as -1, which ground_truth_letter
// turns into "A". Values beyond INT64_MAX are clamped.
int64_t QuizDataset::_answer_to_index(const Json& answer_key) {
  if (answer_key.is_boolean()) return answer_key.get<bool>() ? 1 : 0;
  if (answer_key.is_number_integer()) return answer_key.get<int64_t>();
  if (answer_key.is_number_unsigned()) {
    // Beyond int64_t no index is usable; any value outside 0..3 gives "A".
    return static_cast<int64_t>(std::min<uint64_t>(answer_key.get<uint64_t>(), INT64_MAX));
  }
  if (!answer_key.is_string()) return 0;
  const std::string& key = answer_key.get_ref<const std::string&>();
  // Length is checked before trimming, so " B" (two characters) gives 0, and a lone "b" gives 1.
  if (!text::is_valid_utf8(key) || text::length(key) != 1) return 0;
  const std::string letter = text::to_upper(text::trim(key));
  if (letter.size() == 1 && kLetters.find(letter[0]) != std::string_view::npos) return letter[0] - 'A';
  // A single character that is not A-D is read as a decimal digit, e.g. "3" gives 3. A non-digit
  // gives 0.
  const int digit = text::digit_value(text::to_u32(key)[0]);
  return digit >= 0 ? digit : 0;
}

void QuizDataset::_save_dev_examples(const Json& dev_examples) const {
  // Only a map from subject to examples is written.
  if (!dev_examples.is_object()) throw argument_type_error("dev_examples", "dict", kind_name(dev_examples));
  write_json_file(dev_examples_path(), dev_examples);
}

}  // namespace tavllm::datasets
