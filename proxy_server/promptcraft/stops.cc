/*
 * Normalises a request's stop value and merges it behind a model's configured stops.
 * merge_stop_sequences checks the list length first, then normalises the request, then keeps the
 * first occurrence of each text across both lists.
 */
#include "promptcraft/stops.h"

#include <string_view>

#include "core/errors.h"
#include "core/keyed_hash.h"

namespace tavllm::promptcraft {

void check_stop_count(const std::optional<StopValue>& stop) {
  if (!stop) return;
  const auto* list = std::get_if<std::vector<std::string>>(&*stop);
  // A single text, an absent value or a list within the bound returns quietly; only an over-long
  // list throws.
  if (list == nullptr || list->size() <= kMaxStopSequences) return;
  throw ValueError("Invalid 'stop': array too long. Expected an array with maximum length " +
                   std::to_string(kMaxStopSequences) + ", but got an array with length " +
                   std::to_string(list->size()) + " instead.");
}

std::vector<std::string> normalize_stop(const std::optional<StopValue>& stop) {
  std::vector<std::string> out;
  if (!stop) return out;
  if (const auto* one = std::get_if<std::string>(&*stop)) {
    if (!one->empty()) out.push_back(*one);
    return out;
  }
  // It is not a text, so the variant holds the list.
  for (const std::string& sequence : std::get<std::vector<std::string>>(*stop)) {
    if (!sequence.empty()) out.push_back(sequence);
  }
  return out;
}

std::vector<std::string> merge_stop_sequences(const std::vector<std::string>& config_stop,
                                              const std::optional<StopValue>& request_stop) {
  check_stop_count(request_stop);
  const std::vector<std::string> requested = normalize_stop(request_stop);
  std::vector<std::string> merged;
  // Views into `config_stop` and `requested`, which outlive the set; never
  // into `merged`, whose strings move when it grows. Keyed: the texts come
  // from a request and a model's files.
  KeyedViewSet seen;
  // Example: config ["</s>", "User:"] and request ["User:", "", "###"] give ["</s>", "User:",
  // "###"]. normalize_stop drops the request's empty text, and this check drops empty configured
  // texts.
  auto add = [&](const std::string& sequence) {
    if (sequence.empty() || !seen.insert(sequence).second) return;
    merged.push_back(sequence);
  };
  for (const std::string& sequence : config_stop) add(sequence);
  for (const std::string& sequence : requested) add(sequence);
  return merged;
}

}  // namespace tavllm::promptcraft
