/*
 * Builds the function-calling dataset's processed.json and hands out filtered, sampled items.
 * download() first tries a local clone: it lists the BFCL_v4_ data files in name order and maps
 * each stem to a category. It skips excluded categories, merges answer records into entries by id
 * and converts each entry with convert_record. Only when the clone gives no items does it fetch
 * each category from the Hub. load() reads the processed file and keeps items whose category is in
 * _categories, and sample() draws from that filtered list, grouped by category. _save_processed
 * normalises tool parameter types in place before anything is written.
 */
#include "benchmark/datasets/fncall.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "benchmark/datasets/fixed_sample.h"
#include "benchmark/datasets/item_files.h"
#include "benchmark/datasets/local_clone.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/keyed_hash.h"
#include "core/log.h"
#include "core/text.h"

namespace tavllm::datasets {
namespace {

spdlog::logger& logger() { return log::get("benchmark.datasets.fncall"); }

// A linear scan of the map. An unknown stem gives nullopt, and its file is skipped with a debug
// line.
std::optional<std::string_view> category_of_stem(std::string_view stem) {
  for (const auto& [file_stem, category] : _FNCALL_FILE_CATEGORY_MAP) {
    if (stem == file_stem) return category;
  }
  return std::nullopt;
}

bool is_excluded(std::string_view category) {
  return std::find(_FNCALL_EXCLUDED_CATEGORIES.begin(), _FNCALL_EXCLUDED_CATEGORIES.end(), category) !=
         _FNCALL_EXCLUDED_CATEGORIES.end();
}

// The key entries and answer records are matched by: the id's text form, or
// "" without an id (so a numeric 7 meets a text "7").
std::string id_key(const Json& record) {
  const auto id = record.find("id");
  return id == record.end() ? std::string() : text_form(*id);
}

struct Line {
  size_t number;  // 1-based
  std::string_view text;
};

// The lines of a file that hold more than white space, trimmed. Line ends
// are LF only here: the reader has already turned CR LF and CR into LF, and
// no other character ends a JSON Lines record.
std::vector<Line> content_lines(std::string_view text) {
  std::vector<Line> lines;
  // Counts every line, blank ones included, so the numbers in error messages match the file.
  size_t number = 0;
  for (std::string_view line : text::split(text, "\n")) {
    ++number;
    const std::string_view trimmed = text::trim(line);
    if (!trimmed.empty()) lines.push_back({number, trimmed});
  }
  return lines;
}

std::string at(const std::filesystem::path& file, size_t line) {
  return file.string() + ", line " + std::to_string(line);
}

// id key -> answer record (keyed: ids come from a data file); lines that are not JSON are skipped, later lines
// replace earlier ones.
KeyedStringMap<Json> read_answers(const std::filesystem::path& file) {
  KeyedStringMap<Json> answers;
  // With no answer file, no entry gets ground truth merged; this is not an error.
  if (!std::filesystem::exists(file)) return answers;
  const std::string text = fs::read_text_file(file);
  for (const Line& line : content_lines(text)) {
    auto record = try_parse_json(line.text);
    // Lines that are not JSON are skipped quietly here, while read_entries throws for them.
    if (!record) continue;
    if (!record->is_object()) {
      throw TypeError("FNCALL answer record is a " + std::string(kind_name(*record)) + ", not a dict: " +
                      at(file, line.number));
    }
    std::string key = id_key(*record);  // before the move below
    answers[std::move(key)] = std::move(*record);
  }
  return answers;
}

struct Entry {
  size_t line;
  Json record;
};

std::vector<Entry> read_entries(const std::filesystem::path& file) {
  std::vector<Entry> entries;
  const std::string text = fs::read_text_file(file);
  for (const Line& line : content_lines(text)) {
    Json record;
    try {
      record = parse_json(line.text);
    } catch (const JsonDecodeError& e) {
      throw JsonDecodeError(std::string(e.what()) + ": " + at(file, line.number));
    }
    if (!record.is_object()) {
      throw TypeError("FNCALL data record is a " + std::string(kind_name(record)) + ", not a dict: " +
                      at(file, line.number));
    }
    entries.push_back({line.number, std::move(record)});
  }
  return entries;
}

// The data files of the clone, sorted by name (code point order).
std::vector<std::filesystem::path> data_files(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> files;
  std::error_code error;
  // Uses the error_code form, so a listing failure ends the loop and is reported as IoError below,
  // not thrown from the iterator.
  for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (text::starts_with(name, "BFCL_v4_") && text::ends_with(name, ".json") &&
        name.size() >= std::string_view("BFCL_v4_.json").size()) {
      files.push_back(it->path());
    }
  }
  if (error) throw IoError("Cannot list " + dir.string() + ": " + error.message());
  // Directory order is unspecified. Sorting by file name makes the conversion order, and so the
  // per-category counters, the same on every run.
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return a.filename().string() < b.filename().string(); });
  return files;
}

std::filesystem::path data_dir_of(const std::filesystem::path& cache_dir) {
  return local_clone_root(cache_dir, "gorilla") / "berkeley-function-call-leaderboard" / "bfcl_eval" / "data";
}

}  // namespace

// nullopt selects every single-turn category. An explicitly empty list is kept, and load() then
// returns every item unfiltered.
FncallDataset::FncallDataset(std::filesystem::path cache_dir, std::optional<std::vector<std::string>> categories)
    : BenchmarkDataset(std::move(cache_dir)),
      _categories(categories ? std::move(*categories)
                             : std::vector<std::string>(FNCALL_ALL_SINGLE_TURN.begin(), FNCALL_ALL_SINGLE_TURN.end())) {}

Json FncallDataset::load(bool force_reload) {
  if (force_reload || !std::filesystem::exists(processed_path())) download();
  // An empty filter returns the file's contents as they are, without the per-item checks below.
  if (_categories.empty()) return read_item_file(processed_path());
  Json items = read_item_file(processed_path());
  if (items.is_null()) throw TypeError("Expected list, got NoneType");
  Json kept = Json::array();
  for (Json& item : items) {
    if (!item.is_object()) throw TypeError("FNCALL item is a " + std::string(kind_name(item)) + ", not a dict");
    const auto category = item.find("category");
    // When filtering, items with no string category are dropped silently.
    if (category == item.end() || !category->is_string()) continue;
    if (std::find(_categories.begin(), _categories.end(), category->get_ref<const std::string&>()) !=
        _categories.end()) {
      kept.push_back(std::move(item));
    }
  }
  return kept;
}

Json FncallDataset::sample(int64_t n, int64_t seed) {
  require_sample_size(n);
  // The sample is drawn from the category-filtered list. A stored index file for n is still reused
  // as it is (see fixed_sample).
  const Json items = load();
  return fixed_sample(items, get_sample_path(n), n, seed,
                      {.group_key = "category", .default_group = "unknown", .whole_list_when_enough = true,
                       .words = "FNCALL"},
                      logger());
}

void FncallDataset::download() {
  if (std::filesystem::exists(processed_path())) {
    logger().info("FNCALL already downloaded and processed at {}", processed_path().string());
    return;
  }
  Json all_items = Json::array();
  _load_from_local_clone(all_items);
  // The Hub is used only when the local clone gives zero items.
  if (!all_items.empty()) {
    logger().info("FNCALL: {} total items loaded from local clone.", all_items.size());
    _save_processed(all_items);
    return;
  }

  logger().info("FNCALL local clone unavailable. Downloading from {}...", hf_repo);
  const HubRowsClient client(hub);
  // Counted per category. A partial success still saves the categories that loaded, and only a
  // total failure throws.
  size_t failures = 0;
  std::string last_error;
  for (std::string_view category_view : FNCALL_CATEGORIES) {
    const std::string category(category_view);
    try {
      // Items are appended only after _convert returns, so a category that throws adds nothing to
      // all_items.
      Json items = _convert(client.rows(hf_repo, category, hf_split), category);
      for (Json& item : items) all_items.push_back(std::move(item));
      logger().info("FNCALL/{}: {} items loaded from HF.", category, items.size());
    } catch (const std::exception& e) {
      logger().warn("FNCALL/{} from HF failed: {}", category, e.what());
      ++failures;
      last_error = e.what();
    }
  }
  // Every source failed: write nothing, so the next call tries again instead
  // of finding an empty dataset that it would keep for good.
  if (failures == FNCALL_CATEGORIES.size()) {
    // Names the clone directory and only the last Hub error; earlier errors appear only in the
    // warnings.
    throw IoError("FNCALL download failed: no local clone data in " + data_dir_of(cache_dir).string() +
                  " and every Hub category failed (last error: " + last_error + ")");
  }
  _save_processed(all_items);
  logger().info("FNCALL: {} total items processed.", all_items.size());
}

void FncallDataset::_load_from_local_clone(Json& all_items) const {
  if (!all_items.is_array()) throw argument_type_error("all_items", "list", kind_name(all_items));
  const std::filesystem::path data_dir = data_dir_of(cache_dir);
  if (!std::filesystem::exists(data_dir)) {
    logger().warn("FNCALL local clone not found at {}. Run scripts/extract_fncall first.", data_dir.string());
    return;
  }
  const auto files = data_files(data_dir);
  if (files.empty()) {
    logger().warn("No FNCALL v4 data files found in {}", data_dir.string());
    return;
  }
  std::set<std::string> skipped;
  // A running count per category across files. std::less<> lets it be looked up with other string
  // types.
  std::map<std::string, int64_t, std::less<>> counts;
  for (const auto& file : files) {
    const std::string name = file.filename().string();
    // Strips ".json"; data_files guarantees the name is long enough for this cut.
    const std::string stem = name.substr(0, name.size() - std::string_view(".json").size());
    const auto category_view = category_of_stem(stem);
    if (!category_view) {
      logger().debug("FNCALL: unknown file {}, skipping", stem);
      continue;
    }
    const std::string category(*category_view);
    // Multi-turn and agentic files are never converted: their records are
    // not single-turn questions. (For the 8K filter too; its load() would
    // drop them anyway.)
    if (is_excluded(category)) {
      skipped.insert(category);
      continue;
    }
    const auto answers = read_answers(data_dir / "possible_answer" / name);
    std::vector<Entry> entries = read_entries(file);
    // The count goes on across files that map to the same category. With files of 3 and 4 entries,
    // the first passes indices 0 to 2 to convert_record and the second 3 to 6.
    int64_t& count = counts[category];
    int64_t converted = 0;
    all_items.get_ref<Json::array_t&>().reserve(all_items.size() + entries.size());
    for (size_t k = 0; k < entries.size(); ++k) {
      Entry& entry = entries[k];
      // Merged only when an answer record with the same id key exists and is non-empty. If that
      // record has no ground_truth, an empty list is set; without a match, the entry keeps
      // whatever it had.
      if (const auto answer = answers.find(id_key(entry.record)); answer != answers.end() && !answer->second.empty()) {
        const auto truth = answer->second.find("ground_truth");
        entry.record["ground_truth"] = truth != answer->second.end() ? *truth : Json::array();
      }
      try {
        all_items.push_back(convert_record(entry.record, category, count + converted, k));
      } catch (const TypeError& e) {
        throw TypeError(std::string(e.what()) + ": " + at(file, entry.line));
      }
      // Released at once, so the next items reuse its memory instead of
      // growing the heap (a large clone otherwise slows down more than
      // linearly in the allocator).
      entry.record = nullptr;
      ++converted;
    }
    // Added once per file. A throw inside the loop leaves the count unchanged, but the exception
    // ends the download anyway.
    count += converted;
    logger().info("FNCALL/{} from local clone: {} items ({}).", category, converted, stem);
  }
  if (!skipped.empty()) {
    Json names = Json::array();
    for (const std::string& name : skipped) names.push_back(name);
    // The set keeps the skipped names sorted and free of duplicates in the log line.
    logger().info("FNCALL: skipped {} excluded categories: {}", skipped.size(), repr_form(names));
  }
}

// Walks every item's tools and normalises each function's parameters schema in place, so the
// caller's items change. A missing tools or function key is skipped, and a wrongly typed one
// throws before save_processed_items writes anything.
void FncallDataset::_save_processed(Json& items) const {
  if (!items.is_array()) throw argument_type_error("items", "list", kind_name(items));
  for (Json& item : items) {
    if (!item.is_object()) throw TypeError("FNCALL item is a " + std::string(kind_name(item)) + ", not a dict");
    const auto tools = item.find("tools");
    if (tools == item.end()) continue;
    if (!tools->is_array()) throw TypeError("FNCALL tools are a " + std::string(kind_name(*tools)) + ", not a list");
    for (Json& tool : *tools) {
      if (!tool.is_object()) throw TypeError("FNCALL tool is a " + std::string(kind_name(tool)) + ", not a dict");
      const auto function = tool.find("function");
      if (function == tool.end()) continue;
      if (!function->is_object()) {
        throw TypeError("FNCALL tool function is a " + std::string(kind_name(*function)) + ", not a dict");
      }
      if (const auto parameters = function->find("parameters"); parameters != function->end()) {
        _normalize_schema_types(*parameters);
      }
    }
  }
  save_processed_items(items);
}

}  // namespace tavllm::datasets
