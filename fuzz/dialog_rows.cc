// Recorded multi-turn conversations (rows) converted into dialog items.
// Input: one byte choosing the domain, then the rows as JSON. Conversion
// gives items or a TypeError; items keep the order and position of their
// rows in their ids, each has turns numbered from 0 whose messages end with
// the user's, the turns of an item are those its row gives on its own, and
// converting again gives the same items.
#include <optional>
#include <set>
#include <string>

#include "benchmark/datasets/policy_dialogs.h"
#include "core/errors.h"
#include "core/json.h"
#include "support/fuzz_support.h"

using namespace tavllm;
using datasets::PolicyDialogsDataset;

namespace {

constexpr const char* kDomains[] = {"airline", "retail", "telecom", "other domain"};

template <typename Fn>
std::optional<Json> guarded(Fn&& fn) {
  try {
    return fn();
  } catch (const TypeError&) {
    return std::nullopt;
  } catch (...) {
    fuzz::fail_on_foreign_exception();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string domain = kDomains[data[0] % std::size(kDomains)];
  const std::string_view text = fuzz::as_text(data + 1, size - 1);
  const std::optional<Json> ds = try_parse_json(text);
  if (!ds) return 0;
  const PolicyDialogsDataset loader("fuzz-cache");

  const std::optional<Json> items = guarded([&] { return loader._convert(*ds, domain); });
  if (!items) return 0;
  FUZZ_CHECK(items->size() <= ds->size(), text);
  const std::string prefix = "tau2_" + domain + "_";
  size_t next_position = 0;
  for (const Json& item : *items) {
    const std::string id = item.at("item_id").get<std::string>();
    FUZZ_CHECK(id.rfind(prefix, 0) == 0 && id.size() >= prefix.size() + 5, id);
    const size_t position = std::stoul(id.substr(prefix.size()));
    FUZZ_CHECK(position >= next_position && position < ds->size(), id);
    next_position = position + 1;
    const Json& turns = item.at("turns");
    FUZZ_CHECK(!turns.empty(), text);
    for (size_t t = 0; t < turns.size(); ++t) {
      FUZZ_CHECK(turns[t].at("turn_index") == t, text);
      const Json& messages = turns[t].at("messages");
      FUZZ_CHECK(!messages.empty() && messages.back().at("role") == "user", text);
    }
    const std::optional<Json> own = guarded([&] { return loader._parse_turns((*ds)[position], domain); });
    FUZZ_CHECK(own && *own == turns, text);
  }
  FUZZ_CHECK(guarded([&] { return loader._convert(*ds, domain); }) == items, text);
  return 0;
}
