/*
 * Converts one split of Hub rows into multiple-choice items with up to ten lettered options, and
 * samples from the saved items grouped by subject. download() runs only when the processed file is
 * missing: it fetches the rows, converts them in order and saves them. Each item places its
 * labelled options under the question, uses _system_prompt, and takes a letter from ground_truth,
 * falling back to "A" with a warning.
 */
#include "benchmark/datasets/tenfold.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "benchmark/datasets/fixed_sample.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/text.h"

namespace tavllm::datasets {
namespace {

constexpr std::string_view kLetters = "ABCDEFGHIJ";

spdlog::logger& logger() { return log::get("benchmark.datasets.tenfold"); }

Json member_or(const Json& row, const char* key, Json fallback) {
  const auto it = row.find(key);
  return it == row.end() ? std::move(fallback) : *it;
}

// "A".."J" for positions 0..9, then "Opt10", "Opt11", ... (zero-based).
std::string option_label(size_t position) {
  // Positions from ten on keep their own number, e.g. 10 gives "Opt10".
  if (position < kLetters.size()) return std::string(1, kLetters[position]);
  return "Opt" + std::to_string(position);
}

std::string zero_padded(size_t value, int width) {
  std::string digits = std::to_string(value);
  if (digits.size() < static_cast<size_t>(width)) digits.insert(0, static_cast<size_t>(width) - digits.size(), '0');
  return digits;
}

// The ground-truth letter, or nullopt when no rule decides.
std::optional<char> ground_truth(const Json& answer, const Json& answer_index, std::string_view letter_set) {
  // Rule 1: one alphabetic character whose upper-case form is a letter of the row.
  if (answer.is_string()) {
    const std::string& text = answer.get_ref<const std::string&>();
    if (text::is_valid_utf8(text) && text::length(text) == 1 && text::is_alpha(text::to_u32(text)[0])) {
      const std::string upper = text::to_upper(text);
      // The size check guards against upper-casing that yields more than one byte.
      if (upper.size() == 1 && letter_set.find(upper[0]) != std::string_view::npos) return upper[0];
    }
  }
  // Rule 2: an integer index (a boolean counts as 0 or 1) within the options
  // and within the ten letters.
  std::optional<int64_t> index;
  if (answer_index.is_boolean()) index = answer_index.get<bool>() ? 1 : 0;
  if (answer_index.is_number_integer()) index = answer_index.get<int64_t>();
  // The caller's default of -1 means an absent index never matches.
  if (index && *index >= 0 && *index < static_cast<int64_t>(letter_set.size())) {
    return letter_set[static_cast<size_t>(*index)];
  }
  return std::nullopt;
}

}  // namespace

TenfoldDataset::TenfoldDataset(std::filesystem::path cache_dir) : BenchmarkDataset(std::move(cache_dir)) {}

void TenfoldDataset::download() {
  if (std::filesystem::exists(processed_path())) {
    logger().info("Tenfold already downloaded and processed at {}", processed_path().string());
    return;
  }
  logger().info("Downloading Tenfold from {}...", hf_repo);
  const Json rows = HubRowsClient(hub).rows(hf_repo, hf_config, hf_split);
  const Json items = _convert(rows);
  _save_processed(items);
  logger().info("Tenfold: {} items downloaded and saved.", items.size());
}

Json TenfoldDataset::load(bool force_reload) { return load_processed_items(force_reload); }

Json TenfoldDataset::sample(int64_t n, int64_t seed) {
  require_sample_size(n);
  const Json items = load();
  return fixed_sample(items, get_sample_path(n), n, seed, {.group_key = "subject", .default_group = "other",
                                                           .whole_list_when_enough = false, .words = "Tenfold"},
                      logger());
}

Json TenfoldDataset::_convert(const Json& rows) const {
  // The error names the argument "ds".
  if (!rows.is_array()) throw argument_type_error("ds", "list", kind_name(rows));
  Json items = Json::array();
  for (size_t i = 0; i < rows.size(); ++i) {
    const Json& row = rows[i];
    if (!row.is_object()) throw TypeError("Row " + std::to_string(i) + " is a " + kind_name(row) + ", not a dict");
    const Json options = member_or(row, "options", Json::array());
    if (!options.is_array()) throw argument_type_error("options", "list", kind_name(options));
    // The set holds the first min(option count, 10) letters. With twelve options it is A-J, so
    // answers for Opt10 or Opt11 cannot be chosen.
    const std::string_view letter_set = kLetters.substr(0, std::min(options.size(), kLetters.size()));

    Json option_map = Json::object();
    std::string option_lines;
    for (size_t j = 0; j < options.size(); ++j) {
      const std::string label = option_label(j);
      const std::string option = text_form(options[j]);
      option_map[label] = option;
      option_lines += label + ". " + option + "\n";
    }

    std::string letter = "A";
    if (const auto found = ground_truth(member_or(row, "answer", ""), member_or(row, "answer_index", -1), letter_set)) {
      letter = std::string(1, *found);
    } else {
      // The warning gives the row's position, and the item is kept with "A".
      logger().warn("Could not determine ground truth for item {}", i);
    }

    Json subject = "other";
    // "category" takes precedence over "subject", and "other" is used when both are missing. The
    // value is copied as-is and need not be a string.
    if (const auto category = row.find("category"); category != row.end()) {
      subject = *category;
    } else if (const auto named = row.find("subject"); named != row.end()) {
      subject = *named;
    }

    Json item = Json::object();
    // Zero-padded to five digits, e.g. row 42 gives "tenfold_00042".
    item["item_id"] = "tenfold_" + zero_padded(i, 5);
    item["subject"] = std::move(subject);
    // An absent "src" leaves the difficulty as "".
    item["difficulty"] = text_form(member_or(row, "src", ""));
    item["messages"] = Json::array(
        {{{"role", "system"}, {"content", _system_prompt}},
         {{"role", "user"},
          {"content", text_form(member_or(row, "question", "")) + "\n\n" + option_lines + "Answer:"}}});
    item["ground_truth"] = std::move(letter);
    item["options"] = std::move(option_map);
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace tavllm::datasets
