// Function-calling records converted into items. Input: one byte choosing
// the category and the first item number, then the records as JSON (a list
// of maps when well formed). Conversion gives one item per record or a
// TypeError; every item has its numbered id, a system message first, tool
// definitions whose schema types are already normalised, and a list of
// expected calls; converting again gives the same items. The helpers on the
// same JSON never throw for a list.
#include <optional>
#include <string>

#include "benchmark/datasets/fncall.h"
#include "core/errors.h"
#include "core/json.h"
#include "support/fuzz_support.h"

using namespace tavllm;
using datasets::FncallDataset;

namespace {

constexpr const char* kCategories[] = {"simple", "parallel", "multiple", "parallel_multiple",
                                       "irrelevance", "relevance", "java", "javascript"};

std::optional<Json> convert(const FncallDataset& loader, const Json& ds, const std::string& category,
                            int64_t start) {
  try {
    return loader._convert(ds, category, start);
  } catch (const TypeError&) {
    return std::nullopt;
  } catch (...) {
    fuzz::fail_on_foreign_exception();
  }
}

std::string padded(int64_t n) {
  std::string digits = std::to_string(n);
  return digits.size() < 5 ? std::string(5 - digits.size(), '0') + digits : digits;
}

void check_tool(const Json& tool, const std::string& context) {
  FUZZ_CHECK(tool.is_object() && tool.size() == 2 && tool.at("type") == "function", context);
  const Json& function = tool.at("function");
  FUZZ_CHECK(function.contains("name") && function.contains("description") && function.contains("parameters"),
             context);
  Json again = function.at("parameters");
  FncallDataset::_normalize_schema_types(again);
  FUZZ_CHECK(again == function.at("parameters"), context);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string category = kCategories[data[0] % std::size(kCategories)];
  const int64_t start = data[0] >> 3;
  const std::string_view text = fuzz::as_text(data + 1, size - 1);
  const std::optional<Json> ds = try_parse_json(text);
  if (!ds) return 0;
  const FncallDataset loader("fuzz-cache");

  if (const std::optional<Json> items = convert(loader, *ds, category, start)) {
    FUZZ_CHECK(items->size() == ds->size(), text);
    for (size_t k = 0; k < items->size(); ++k) {
      const Json& item = (*items)[k];
      FUZZ_CHECK(item.at("item_id") == "fncall_" + category + "_" + padded(start + static_cast<int64_t>(k)), text);
      FUZZ_CHECK(item.at("category") == category, text);
      const Json& messages = item.at("messages");
      FUZZ_CHECK(!messages.empty(), text);
      bool system = false;
      for (const Json& message : messages) {
        FUZZ_CHECK(message.size() == 2 && message.at("content").is_string(), text);
        system = system || message.at("role") == "system";
      }
      FUZZ_CHECK(system, text);
      for (const Json& tool : item.at("tools")) check_tool(tool, std::string(text));
      FUZZ_CHECK(item.at("expected_tool_calls").is_array(), text);
    }
    FUZZ_CHECK(convert(loader, *ds, category, start) == items, text);
  }

  // The other entry points take any list.
  if (!ds->is_array()) return 0;
  const bool done = fuzz::run_guarded([&] {
    FUZZ_CHECK(loader._normalize_tools(*ds).size() <= ds->size(), text);
    for (const Json& message : loader._flatten_fncall_question(*ds)) {
      FUZZ_CHECK(message.contains("role") && message.at("content").is_string(), text);
    }
    for (const Json& call : loader._fncall_ground_truth_to_expected(*ds)) {
      FUZZ_CHECK(call.at("name").is_string() && call.at("arguments").is_object(), text);
    }
  });
  FUZZ_CHECK(done, text);
  return 0;
}
