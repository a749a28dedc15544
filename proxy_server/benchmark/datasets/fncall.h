// The function-calling loader (dataset key "fncall"): the single-turn
// categories of BFCL version 4 as chat items with a system prompt, OpenAI
// style tool definitions and the expected calls.
//
// Acquisition (download): a local clone of the benchmark's repository
// (dataset_repos/gorilla two levels above cache_dir) is read first; only
// when it yields no item are the four Hub categories fetched. The processed
// file holds every gathered item and is written once; load() applies the
// loader's category filter when it reads it. Clone files are read as strict
// UTF-8 JSON Lines; bad input raises a typed error naming the file and line.
//
// Logs through "benchmark.datasets.fncall". Thread safety: one thread at a
// time.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "benchmark/datasets/base.h"
#include "benchmark/datasets/hub_rows.h"
#include "core/json.h"

namespace tavllm::datasets {

// The categories fetched from the Hub.
inline constexpr std::array<std::string_view, 4> FNCALL_CATEGORIES{"simple", "parallel", "multiple",
                                                                   "parallel_multiple"};
// The categories for models with an 8K-token context.
inline constexpr std::array<std::string_view, 2> FNCALL_SIMPLE_CATEGORIES{"simple", "parallel"};
// Data file stem to category.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 20> _FNCALL_FILE_CATEGORY_MAP{{
    {"BFCL_v4_simple_python", "simple"},
    {"BFCL_v4_simple_java", "simple"},
    {"BFCL_v4_simple_javascript", "simple"},
    {"BFCL_v4_live_simple", "simple"},
    {"BFCL_v4_parallel", "parallel"},
    {"BFCL_v4_live_parallel", "parallel"},
    {"BFCL_v4_multiple", "multiple"},
    {"BFCL_v4_live_multiple", "multiple"},
    {"BFCL_v4_parallel_multiple", "parallel_multiple"},
    {"BFCL_v4_live_parallel_multiple", "parallel_multiple"},
    {"BFCL_v4_irrelevance", "irrelevance"},
    {"BFCL_v4_live_irrelevance", "irrelevance"},
    {"BFCL_v4_live_relevance", "relevance"},
    {"BFCL_v4_multi_turn_base", "multi_turn_base"},
    {"BFCL_v4_multi_turn_long_context", "multi_turn_long_context"},
    {"BFCL_v4_multi_turn_miss_func", "multi_turn_miss_func"},
    {"BFCL_v4_multi_turn_miss_param", "multi_turn_miss_param"},
    {"BFCL_v4_memory", "memory"},
    {"BFCL_v4_web_search", "web_search"},
    {"BFCL_v4_format_sensitivity", "format_sensitivity"},
}};
// Multi-turn and agentic categories, never converted.
inline constexpr std::array<std::string_view, 7> _FNCALL_EXCLUDED_CATEGORIES{
    "multi_turn_base", "multi_turn_long_context", "multi_turn_miss_func", "multi_turn_miss_param",
    "memory",          "web_search",              "format_sensitivity"};
// The category list of a loader built without one.
inline constexpr std::array<std::string_view, 6> FNCALL_ALL_SINGLE_TURN{
    "simple", "parallel", "multiple", "parallel_multiple", "irrelevance", "relevance"};

class FncallDataset : public BenchmarkDataset {
 public:
  static constexpr std::string_view kDatasetName = "fncall";
  static constexpr std::string_view hf_repo = "gorilla-llm/Berkeley-Function-Calling-Leaderboard";
  static constexpr std::string_view hf_config = "default";
  static constexpr std::string_view hf_split = "test";
  static constexpr std::string_view _IRRELEVANCE_SYSTEM_PROMPT =
      "You are a helpful assistant. You may be given access to functions, but only use them if they are actually needed to answer the user's query. If a query can be answered without function calls, respond directly.";
  static constexpr std::string_view _DEFAULT_SYSTEM_PROMPT =
      "You are a helpful assistant with access to functions. Use the provided functions to answer the user's query.";

  // nullopt: FNCALL_ALL_SINGLE_TURN. An empty list filters nothing. Does no
  // file work.
  explicit FncallDataset(std::filesystem::path cache_dir = "dataset",
                         std::optional<std::vector<std::string>> categories = std::nullopt);

  std::string dataset_name() const override { return std::string(kDatasetName); }
  const std::vector<std::string>& categories() const { return _categories; }

  // Makes sure the processed file exists: the local clone first, the Hub
  // when the clone yields nothing. Throws what the clone reader throws
  // (nothing written, the Hub not tried) and IoError when the clone yields
  // nothing and every Hub category fails (nothing written).
  void download() override;

  // The processed file's items whose "category" is one of the loader's
  // categories, in file order (all items, or null as stored, without a
  // filter). TypeError "Expected list, got <kind>" for a document that is
  // not an array (null too, when a filter applies), or an element that is
  // not a map when a filter applies.
  Json load(bool force_reload = false) override;

  // Stratified by "category" ("unknown" when missing); n >= the item count
  // returns every item and stores nothing.
  Json sample(int64_t n = kDefaultSampleSize, int64_t seed = kDefaultSeed) override;

  // --- Conversion of benchmark records into items.

  // One item per record of `ds` (a list of maps), numbered from
  // `start_index`. TypeError naming the record for a record that is not a
  // map or a function that is not a map.
  Json _convert(const Json& ds, const std::string& category, int64_t start_index = 0) const;
  // The message records of a record's "question".
  Json _flatten_fncall_question(const Json& question) const;
  // Expected calls from the possible-answer form. TypeError when not a list.
  Json _fncall_ground_truth_to_expected(const Json& gt_list) const;

  // --- Tool schemas.

  // A tool definition for one benchmark function description, its
  // parameter types normalised. TypeError naming `fn` when not a map.
  Json _fncall_function_to_openai_tool(const Json& fn) const;
  // Rewrites every "type" member of a schema tree in place (TYPE_MAP, else
  // "string" for a name that is not a JSON Schema type).
  static void _normalize_schema_types(Json& obj);
  // Tool definitions from descriptions in mixed forms.
  Json _normalize_tools(const Json& functions) const;

  // --- Acquisition.

  // Appends the items converted from the local clone (see download()).
  // TypeError when `all_items` is not a list.
  void _load_from_local_clone(Json& all_items) const;
  // Normalises the tool schemas of `items` in place, then writes the
  // processed file. TypeError when `items` is not a list of maps.
  void _save_processed(Json& items) const;

  // Where and how the rows service is reached.
  HubClientOptions hub{};

 private:
  // The item of record k of a conversion, numbered `number`.
  Json convert_record(const Json& record, const std::string& category, int64_t number, size_t k) const;

  std::vector<std::string> _categories;
};

}  // namespace tavllm::datasets
