// The multi-turn agent loader (dataset key "policy_dialogs"): tau2-bench's
// airline, retail and telecom domains as items made of turns, each giving
// the model the domain's system prompt, the user's request and the
// conversation so far, and naming the tool calls expected next.
//
// Acquisition (download): the Hub rows service first, domain by domain; only
// when no domain could be fetched, the local clone (dataset_repos/
// policy-dialogs two levels above cache_dir): its task files, policies and
// tool sources. Tool sources are read as text and never executed. When
// neither source gives anything, download raises and writes nothing.
//
// Bad input raises a typed error naming the domain and the row or task.
// Logs through "benchmark.datasets.policy_dialogs". Thread safety: one
// thread at a time.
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

inline constexpr std::array<std::string_view, 3> TAU2_DOMAINS{"airline", "retail", "telecom"};

// 306 characters, seven lines.
inline constexpr std::string_view _AGENT_INSTRUCTION =
    "You are a customer service agent that helps the user according to the <policy> provided below.\n"
    "In each turn you can either:\n"
    "- Send a message to the user.\n"
    "- Make a tool call.\n"
    "You cannot do both at the same time.\n"
    "\n"
    "Try to be helpful and always follow the policy. Always make sure you generate valid JSON only.";

// 85 characters; the fields are filled by concatenation, never by a
// formatter, so braces in the filled texts stay literal.
inline constexpr std::string_view _SYSTEM_PROMPT_TEMPLATE =
    "<instructions>\n"
    "{agent_instruction}\n"
    "</instructions>\n"
    "<policy>\n"
    "{domain_policy}\n"
    "</policy>";

// Domain to the policy file names to try, in order ("policy.md" for any
// other domain).
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3> _POLICY_FILES{{
    {"airline", "policy.md"},
    {"retail", "policy.md"},
    {"telecom", "main_policy.md"},
}};

class PolicyDialogsDataset : public BenchmarkDataset {
 public:
  static constexpr std::string_view kDatasetName = "policy_dialogs";
  static constexpr std::string_view hf_repo = "tau-bench/TAU2-Bench";
  static constexpr std::string_view hf_config = "default";
  static constexpr std::string_view hf_split = "test";

  // Source type names to JSON Schema types; exact, case-sensitive.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> _TYPE_MAP{{
      {"str", "string"},
      {"int", "integer"},
      {"float", "number"},
      {"bool", "boolean"},
      {"dict", "object"},
      {"list", "array"},
  }};
  // Enumeration types of the domains' tool sources, all "string".
  static constexpr std::array<std::string_view, 6> _ENUM_TYPES{"FlightType",  "CabinClass",  "Insurance",
                                                               "AirportCode", "OrderStatus", "ProductType"};

  // Does no file work.
  explicit PolicyDialogsDataset(std::filesystem::path cache_dir = "dataset");

  std::string dataset_name() const override { return std::string(kDatasetName); }

  // Makes sure the processed file exists (see the file comment). Throws
  // what the clone reader throws, and IoError naming the clone root when no
  // domain was fetched and no task file was read (nothing written).
  void download() override;
  // The processed file's items as stored (null as null). TypeError
  // "Expected list, got <kind>" for another document.
  Json load(bool force_reload = false) override;
  // Stratified by "domain" ("unknown" when missing); n >= the item count
  // returns every item and stores nothing.
  Json sample(int64_t n = kDefaultSampleSize, int64_t seed = kDefaultSeed) override;

  // --- Recorded conversations (Hub rows).

  // One item per row that yields a turn; ids keep the row's position.
  // TypeError naming the domain and row for malformed rows.
  Json _convert(const Json& ds, const std::string& domain) const;
  // The turns of one row, possibly none.
  Json _parse_turns(const Json& row, const std::string& domain) const;

  // --- Task files (local clone).

  // One item per task. TypeError / ValueError (missing "id" or "name")
  // naming the domain and task; what the tool and policy readers throw.
  Json _convert_from_tasks(const Json& tasks, const std::string& domain,
                           const std::filesystem::path& clone_dir) const;
  // The text of the domain's first existing policy file, "" when none.
  static std::string _load_domain_policy(const std::string& domain, const std::filesystem::path& clone_dir);

  // --- Tool schemas from the tool sources, read as text.

  // One tool definition per expected action name, sorted by name.
  static Json _parse_domain_tools(const std::filesystem::path& tools_py, const Json& tasks,
                                  const std::optional<std::filesystem::path>& extra_py = std::nullopt);
  // Parameter name to type record, in parameter order.
  static Json _parse_signature_types(std::string_view signature);
  // Top-level pieces of a parameter list, untrimmed.
  static std::vector<std::string> _split_params(std::string_view signature);
  // {"type", ["items",] "optional"} for one annotation.
  static Json _python_type_to_json_schema(std::string_view type_str);

  // --- Acquisition.

  // Appends the items of every domain task file in the local clone; true
  // when at least one task file was read. TypeError when `all_items` is not
  // a list.
  bool _load_from_local_clone(Json& all_items) const;
  void _save_processed(const Json& items) const { save_processed_items(items); }

  // Where and how the rows service is reached.
  HubClientOptions hub{};
};

}  // namespace tavllm::datasets
